/*
 * Turns link texts from the launch arguments, from a second instance and from the deep-link event
 * into work. Links with the product scheme that parse_app_link accepts open app windows directly.
 * Every other product link is added to the shared pending queue, pages get the kDeepLink notice,
 * and the main window is shown. Pages later empty that queue through take_deep_links. scheme_url
 * normalises a raw argument before it enters this path.
 */
#include "desktop/deep_links.h"

#include <algorithm>

#include "app_windows/nrvapp.h"
#include "common/log.h"
#include "common/text.h"
#include "config/names.h"
#include "desktop/main_window.h"

namespace norvu_lib {

namespace {

constexpr std::string_view kProductPrefix = "norvu://";

bool is_product_link(std::string_view text) {
  if (text.size() < kProductPrefix.size()) return false;
  return lower_for_links(text).compare(0, kProductPrefix.size(), kProductPrefix) == 0;
}

// "scheme:rest" with a scheme as URLs spell it.
bool looks_like_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

}  // namespace

std::optional<std::string> scheme_url(std::string_view text, std::string_view scheme) {
  auto is_c0_or_space = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string clean;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') clean += c;
  }
  auto colon = clean.find(':');
  // Texts whose scheme differs from the expected one, compared without regard to case, or that
  // have no colon at all, give none.
  if (colon == std::string::npos ||
      !iequals_ascii(std::string_view(clean).substr(0, colon), scheme)) {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < colon; ++i) {
    out += ascii_lower(clean[i]);
  }
  out += ':';
  std::size_t pos = colon + 1;
  if (clean.compare(pos, 2, "//") == 0) {
    out += "//";
    pos += 2;
    auto end = clean.find_first_of("/?#", pos);
    if (end == std::string::npos) end = clean.size();
    for (std::size_t i = pos; i < end; ++i) {
      auto c = static_cast<unsigned char>(clean[i]);
      // In the authority, spaces, controls, DEL and these delimiters make the whole link invalid
      // instead of being encoded. Bytes of 0x80 and above are encoded as %XX in upper-case hex,
      // for example 0xC3 becomes "%C3".
      if (c <= 0x20 || c == 0x7F ||
          std::string_view("<>^|\\\"`").find(char(c)) != std::string_view::npos) {
        return std::nullopt;
      }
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
  for (std::size_t i = pos; i < clean.size(); ++i) {
    auto c = static_cast<unsigned char>(clean[i]);
    // The path, query and fragment keep their characters except spaces, controls, non-ASCII bytes
    // and " < > `, which are percent-encoded instead of refused.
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

std::optional<std::string> launch_link(const std::vector<std::string>& args,
                                       std::string_view scheme) {
  // Only a launch with exactly one argument after the program path counts as a link launch; the
  // link is args[1].
  if (args.size() != 2) return std::nullopt;
  return scheme_url(args[1], scheme);
}

// Keeps the input's order and duplicates; the scheme test ignores case.
std::vector<std::string> filter_product_links(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (is_product_link(t)) out.push_back(t);
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> partition_app_links(
    const std::vector<std::string>& links) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& l : links) {
    (parse_app_link(l) ? out.first : out.second).push_back(l);
  }
  return out;
}

bool find_app_link_arg(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return parse_app_link(a).has_value(); });
}

void handle_deep_links(App& app, const std::vector<std::string>& links) {
  auto [app_links, others] = partition_app_links(filter_product_links(links));
  // App links open their windows at once and are never queued for pages.
  for (const auto& link : app_links) nrvapp::open_app_window(app, *parse_app_link(link));
  if (others.empty()) return;
  // Only the count: a link may carry a token of the page that made it.
  log::info(log::kLib, "deep link: {} url(s)", others.size());
  app.state().pending_deep_links.update([&others](std::vector<std::string>& queue) {
    queue.insert(queue.end(), others.begin(), others.end());
  });
  // The links stay queued whether or not a page heard of them.
  (void)app.shell().emit_all(names::kDeepLink, nullptr);
  show_main_window(app);
}

Result<Json> take_deep_links(App& app) {
  return Json(app.state().pending_deep_links.take());
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  const auto links = filter_product_links(args);
  if (links.empty()) {
    show_main_window(app);
    return;
  }
  // Decided before handling: a second instance whose links are all app links does not bring the
  // main window forward.
  const bool any_other = std::any_of(links.begin(), links.end(), [](const std::string& l) {
    return !parse_app_link(l).has_value();
  });
  handle_deep_links(app, links);
  if (any_other) show_main_window(app);
}

void on_deep_link_event(App& app, const Json& payload) {
  // All or nothing: a payload that is not an array, or that has any non-string or non-URL item, is
  // dropped whole.
  if (!payload.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : payload) {
    if (!item.is_string() || !looks_like_url(item.get_ref<const std::string&>())) return;
    urls.push_back(item.get<std::string>());
  }
  handle_deep_links(app, urls);
}

}  // namespace norvu_lib
