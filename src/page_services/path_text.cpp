/*
 * Computes POSIX path text by scanning characters, as the JavaScript path module does, without
 * touching the disk. normalize records whether the path starts or ends with '/', lets
 * normalize_segments rebuild the segments without those slashes, then puts them back. join glues
 * the non-empty parts with '/' and hands the result to normalize. dirname, extname and basename
 * each walk backward from the end, skipping trailing slashes, to find the bounds of the last
 * segment; is_absolute looks only at the first character.
 */
#include "page_services/path_text.h"

namespace norvu_lib::page_services::path_text {

namespace {

// Resolves "." and ".." segments and collapses repeated separators; ".." above the start is kept
// only when the path is relative.
std::string normalize_segments(std::string_view path, bool allow_above_root) {
  std::string res;
  std::size_t last_segment_length = 0;
  long last_slash = -1;
  // dots counts the dots the current segment starts with and becomes -1 at its first other
  // character, so only "." and ".." segments reach '/' with 1 or 2; "..." and "..a" are kept as
  // plain names.
  int dots = 0;
  char code = 0;
  const long n = static_cast<long>(path.size());
  for (long i = 0; i <= n; ++i) {
    if (i < n) {
      code = path[static_cast<std::size_t>(i)];
    } else if (code == '/') {
      break;
    } else {
      code = '/';
    }
    if (code == '/') {
      if (last_slash == i - 1 || dots == 1) {
        // an empty or "." segment
      } else if (dots == 2) {
        // Pops the last segment unless it is itself "..": with "a/b" built, ".." leaves "a"; with
        // ".." built, another ".." is appended instead, so "../../x" keeps both.
        if (res.size() < 2 || last_segment_length != 2 || res[res.size() - 1] != '.' ||
            res[res.size() - 2] != '.') {
          if (res.size() > 2) {
            const std::size_t last = res.rfind('/');
            if (last == std::string::npos) {
              res.clear();
              last_segment_length = 0;
            } else {
              res.resize(last);
              const std::size_t before = res.rfind('/');
              last_segment_length =
                  before == std::string::npos ? res.size() : res.size() - 1 - before;
            }
            last_slash = i;
            dots = 0;
            continue;
          }
          if (!res.empty()) {
            res.clear();
            last_segment_length = 0;
            last_slash = i;
            dots = 0;
            continue;
          }
        }
        // Reached with nothing left to pop: a relative "../x" keeps "..", while for "/../x" it is
        // dropped and normalize gives "/x".
        if (allow_above_root) {
          res += res.empty() ? ".." : "/..";
          last_segment_length = 2;
        }
      } else {
        const std::string_view segment = path.substr(static_cast<std::size_t>(last_slash + 1),
                                                     static_cast<std::size_t>(i - last_slash - 1));
        if (!res.empty()) res += '/';
        res += segment;
        last_segment_length = static_cast<std::size_t>(i - last_slash - 1);
      }
      last_slash = i;
      dots = 0;
    } else if (code == '.' && dots != -1) {
      ++dots;
    } else {
      dots = -1;
    }
  }
  return res;
}

}  // namespace

// Empty input gives "."; a path that normalizes to nothing gives "/" when absolute, else "./" or
// "." by its trailing slash, e.g. "a/../" gives "./". A trailing slash survives: "a//b/" gives
// "a/b/".
std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::string out = normalize_segments(path, !absolute);
  if (out.empty()) {
    if (absolute) return "/";
    return trailing ? "./" : ".";
  }
  if (trailing) out += '/';
  return absolute ? "/" + out : out;
}

// Empty parts are skipped, so {"a", "", "b"} gives "a/b", and no non-empty part gives "."; a
// leading '/' on the first non-empty part keeps the result absolute.
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  bool any = false;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  if (!any) return ".";
  return normalize(joined);
}

// The scan stops at index 1, so a leading '/' is never the cut: "/a/b/" skips the trailing '/',
// passes "b" and cuts at index 2, giving "/a"; "/a" gives "/", "a" gives ".", and "//a" cuts at
// index 1 and keeps both slashes.
std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  const bool has_root = path.front() == '/';
  long end = -1;
  bool matched_slash = true;
  for (long i = static_cast<long>(path.size()) - 1; i >= 1; --i) {
    if (path[static_cast<std::size_t>(i)] == '/') {
      if (!matched_slash) {
        end = i;
        break;
      }
    } else {
      matched_slash = false;
    }
  }
  if (end == -1) return has_root ? "/" : ".";
  if (has_root && end == 1) return "//";
  return std::string(path.substr(0, static_cast<std::size_t>(end)));
}

std::string extname(std::string_view path) {
  long start_dot = -1;
  long start_part = 0;
  long end = -1;
  bool matched_slash = true;
  // 0: no character before the last dot yet; 1: a dot before it; -1: something else before it.
  int pre_dot_state = 0;
  for (long i = static_cast<long>(path.size()) - 1; i >= 0; --i) {
    const char code = path[static_cast<std::size_t>(i)];
    if (code == '/') {
      if (!matched_slash) {
        start_part = i + 1;
        break;
      }
      continue;
    }
    if (end == -1) {
      matched_slash = false;
      end = i + 1;
    }
    if (code == '.') {
      if (start_dot == -1) {
        start_dot = i;
      } else if (pre_dot_state != 1) {
        pre_dot_state = 1;
      }
    } else if (start_dot != -1) {
      pre_dot_state = -1;
    }
  }
  // No extension when the last segment has no dot, is empty, has nothing before its last dot
  // (".bashrc"), or is exactly ".."; otherwise the text from the last dot, so "a.tar.gz" gives
  // ".gz" and "file." gives ".".
  if (start_dot == -1 || end == -1 || pre_dot_state == 0 ||
      (pre_dot_state == 1 && start_dot == end - 1 && start_dot == start_part + 1)) {
    return "";
  }
  return std::string(
      path.substr(static_cast<std::size_t>(start_dot), static_cast<std::size_t>(end - start_dot)));
}

// With a non-empty ext no longer than path, ext is matched backward against the end of the last
// segment; a full match moves end to where ext starts, so ("/a/file.txt", ".txt") gives "file",
// and a mismatch keeps the whole segment. When ext is the whole segment, start equals end and it
// is kept: ("/a/.txt", ".txt") gives ".txt".
std::string basename(std::string_view path, std::optional<std::string_view> ext) {
  long start = 0;
  long end = -1;
  bool matched_slash = true;
  const long n = static_cast<long>(path.size());
  if (ext && !ext->empty() && ext->size() <= path.size()) {
    if (*ext == path) return "";
    long ext_idx = static_cast<long>(ext->size()) - 1;
    long first_non_slash_end = -1;
    for (long i = n - 1; i >= 0; --i) {
      const char code = path[static_cast<std::size_t>(i)];
      if (code == '/') {
        if (!matched_slash) {
          start = i + 1;
          break;
        }
      } else {
        if (first_non_slash_end == -1) {
          matched_slash = false;
          first_non_slash_end = i + 1;
        }
        if (ext_idx >= 0) {
          if (code == (*ext)[static_cast<std::size_t>(ext_idx)]) {
            if (--ext_idx == -1) end = i;
          } else {
            ext_idx = -1;
            end = first_non_slash_end;
          }
        }
      }
    }
    if (start == end) {
      end = first_non_slash_end;
    } else if (end == -1) {
      end = n;
    }
    return std::string(
        path.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  for (long i = n - 1; i >= 0; --i) {
    if (path[static_cast<std::size_t>(i)] == '/') {
      if (!matched_slash) {
        start = i + 1;
        break;
      }
    } else if (end == -1) {
      matched_slash = false;
      end = i + 1;
    }
  }
  if (end == -1) return "";
  return std::string(
      path.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

bool is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

}  // namespace norvu_lib::page_services::path_text
