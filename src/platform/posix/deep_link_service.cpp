/*
 * Registers the program as the handler of one URL scheme and keeps the link it was launched or
 * handed over with. The constructor takes the launch link from the arguments. launch_urls returns
 * the stored link, and handle_args replaces it and passes it to the listener set by on_new_url;
 * mu_ guards both. register_schemes writes a desktop entry whose Exec runs the executable with %u
 * and whose MimeType names the scheme. Then, if xdg-mime is found on PATH, it runs xdg-mime to
 * make that entry the default handler. as_url normalises an argument so that only a link of the
 * right scheme counts.
 */
#include "platform/posix/deep_link_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/files.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace norvu_lib::platform::posix {

namespace fs = std::filesystem;

namespace {

// Bounds how long register_schemes waits for xdg-mime before killing it.
constexpr auto kXdgMimeTimeout = std::chrono::seconds(10);

// Folds case for ASCII letters only; bytes of 0x80 and above must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A URL of the scheme, written in its standard text form the way a URL parser writes it back:
// surrounding blanks and controls dropped, tabs and line breaks removed, the scheme in lower case,
// blanks, controls, quotes, angle brackets, backquotes and non-ASCII bytes percent-encoded. A host
// with a character no host may hold is no URL at all.
std::optional<std::string> as_url(std::string_view text, std::string_view scheme) {
  // Everything up to 0x20 counts, which covers the space and every C0 control.
  auto is_c0_or_space = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string clean;
  for (char c : text) {
    // Removing these inside the text turns "norvu:/a\nb" into "norvu:/ab".
    if (c != '\t' && c != '\n' && c != '\r') clean += c;
  }
  auto colon = clean.find(':');
  // The scheme is matched case-insensitively. Text with no colon is not a URL. Example: "NorVU:/x"
  // with scheme "norvu" passes and is written as "norvu:/x".
  if (colon == std::string::npos ||
      !ascii_iequal(std::string_view(clean).substr(0, colon), scheme)) {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = clean[i];
    out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  out += ':';
  std::size_t pos = colon + 1;
  // The host part runs from "//" up to the first '/', '?' or '#', or to the end of the text.
  if (clean.compare(pos, 2, "//") == 0) {
    out += "//";
    pos += 2;
    auto end = clean.find_first_of("/?#", pos);
    if (end == std::string::npos) end = clean.size();
    for (std::size_t i = pos; i < end; ++i) {
      auto c = static_cast<unsigned char>(clean[i]);
      // A space, control character or one of these characters in the host rejects the whole text
      // instead of being encoded.
      if (c <= 0x20 || c == 0x7F ||
          std::string_view("<>^|\\\"`").find(char(c)) != std::string_view::npos) {
        return std::nullopt;
      }
      // Each byte is written as '%' followed by its high and low nibble in hex.
      if (c >= 0x80) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += char(c);
      }
    }
    pos = end;
  }
  // Path, query and fragment are encoded the same way. A space (0x20) becomes kHex[2] and kHex[0],
  // so "a b" turns into "a%20b".
  for (std::size_t i = pos; i < clean.size(); ++i) {
    auto c = static_cast<unsigned char>(clean[i]);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += char(c);
    }
  }
  return out;
}

// Quotes one Exec argument by the Desktop Entry rules: reserved characters force double quotes,
// inside which ", `, $ and \ are escaped; % is doubled so it is not read as a field code.
std::string quote_exec_arg(const std::string& arg) {
  // The same reserved set as in the autostart entry's quoting.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string pct;
  for (char c : arg) {
    pct += c;
    // "100%" becomes "100%%".
    if (c == '%') pct += '%';
  }
  // An empty argument is still quoted, as "", so it is not dropped.
  if (!pct.empty() && pct.find_first_of(kReserved) == std::string::npos) return pct;
  std::string out = "\"";
  for (char c : pct) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The general escaping of a string value: a backslash is written as two.
std::string escape_value(const std::string& value) {
  // Only the backslash needs escaping here, because exec_line rejects every control character
  // before this runs.
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Returns the first absolute PATH folder in which name passes access(X_OK). Returns empty when
// PATH is unset or no folder holds such a file.
std::optional<fs::path> find_on_path(const std::string& name) {
  auto path = Environment::get("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  // The test uses `<=` so the entry after the last colon is visited too. When PATH is empty, this
  // visits one empty entry, which is skipped.
  while (start <= path->size()) {
    auto end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::string entry = path->substr(start, end - start);
    // An empty or relative entry would mean the current folder: never searched.
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(entry) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // After the last entry, end equals the size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return std::nullopt;
}

// Runs program with args (no shell), its output discarded, and waits for it within the time-out.
Status run_tool(const fs::path& program, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout) {
  // argv and envp hold pointers into argv_s and env_s, which must outlive the posix_spawn call.
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets the program's own environment view, not the process's environ.
  auto env_s = Environment::to_envp(Environment::snapshot());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, so the tool can neither read input nor print into
  // the program's output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number rather than setting errno, hence strerror(rc).
  if (rc != 0) return make_error(program.string() + " could not be started: " + std::strerror(rc));

  // A pidfd lets poll wake as soon as the child exits. If pidfd_open fails, the loop falls back to
  // checking every 10 ms.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // EINTR simply retries the loop; any other waitpid failure ends the wait with an error.
    if (r < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      return make_error(program.string() + " could not be waited for");
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, the child is killed and then reaped, so no zombie is left
    // behind.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (pidfd >= 0) ::close(pidfd);
      return make_error(program.string() + " did not finish in time");
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // Death by a signal and a nonzero exit code are both reported as errors.
  if (WIFSIGNALED(status))
    return make_error(program.string() + " ended by signal " + std::to_string(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) {
    return make_error(program.string() + " failed with exit code " +
                      std::to_string(WEXITSTATUS(status)));
  }
  return {};
}

// Creates the folder first, then writes the whole file through write_replacing, so a reader sees
// either the old content or the new.
Status write_file_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_error("cannot create " + path.parent_path().string() + ": " + ec.message());
  if (auto st = write_replacing(path, text, 0644); !st) {
    return make_error("cannot write " + path.string() + ": " + st.error());
  }
  return {};
}

}  // namespace

// Only the executable and the scheme are kept; the arguments are used once, to find the launch
// link.
DeepLinkService::DeepLinkService(fs::path exe, std::vector<std::string> args, std::string scheme)
    : exe_(std::move(exe)), scheme_(std::move(scheme)) {
  // The launch link is recorded before anyone listens; the setup step asks for it.
  current_ = link_of(args, scheme_);
}

std::optional<std::string> DeepLinkService::link_of(const std::vector<std::string>& args,
                                                    std::string_view scheme) {
  if (args.size() != 2) return std::nullopt;
  return as_url(args[1], scheme);
}

std::optional<std::vector<std::string>> DeepLinkService::launch_urls() {
  std::lock_guard lock(mu_);
  if (!current_) return std::nullopt;
  return std::vector<std::string>{*current_};
}

void DeepLinkService::on_new_url(std::function<void(const Json&)> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

void DeepLinkService::handle_args(const std::vector<std::string>& args) {
  auto link = link_of(args, scheme_);
  if (!link) return;
  // The listener is copied under mu_ and called after the lock is released, so mu_ is not held
  // while it runs.
  std::function<void(const Json&)> listener;
  {
    std::lock_guard lock(mu_);
    // current_ is replaced even when no listener is set, so a later launch_urls returns the newest
    // link.
    current_ = link;
    listener = listener_;
  }
  // Delivered within this call, before the caller goes on to its own handling of the launch.
  if (listener) listener(Json::array({*link}));
}

// Rejects an empty path and control characters, since a newline would split the entry's Exec line.
// The path is then quoted, escaped and followed by " %u", where the launcher puts the URL.
// "/opt/my app/norvu" becomes "\"/opt/my app/norvu\" %u".
Result<std::string> DeepLinkService::exec_line(const fs::path& exe) {
  const std::string& p = exe.native();
  if (p.empty()) return make_error("the program path is empty");
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7F)
      return make_error("the program path holds a control character: " + p);
  }
  return escape_value(quote_exec_arg(p)) + " %u";
}

std::optional<fs::path> DeepLinkService::handler_file() const {
  auto data = local_app_data_dir();
  if (!data) return std::nullopt;
  // The entry is written under local_app_data_dir in applications, where xdg-mime looks up the
  // file name passed to it.
  return *data / "applications" / std::string(kHandlerFileName);
}

Status DeepLinkService::register_schemes() {
  auto file = handler_file();
  if (!file) return make_error("Cannot find home directory");
  auto exec = exec_line(exe_);
  if (!exec) return make_error(exec.error());
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=norvu\n";
  text += "Exec=" + *exec + "\n";
  text += "Terminal=false\n";
  text += "NoDisplay=true\n";
  text += "MimeType=x-scheme-handler/" + scheme_ + ";\n";
  // The entry must exist before xdg-mime is asked to make it the default.
  if (auto st = write_file_atomically(*file, text); !st) return st;

  auto xdg_mime = find_on_path("xdg-mime");
  // Without xdg-mime the written entry alone is the result, and that still counts as success.
  if (!xdg_mime) return {};
  return run_tool(*xdg_mime,
                  {"default", std::string(kHandlerFileName), "x-scheme-handler/" + scheme_},
                  kXdgMimeTimeout);
}

}  // namespace norvu_lib::platform::posix
