/*
 * Reports the host name, the effective user's account name and the preferred UI languages. These
 * come from gethostname, the password database and the locale environment variables.
 */
#include <pwd.h>
#include <unistd.h>

#include <climits>

#include "common/text.h"
#include "platform/posix/os_services.h"

namespace norvu_lib::platform::posix {

std::optional<std::string> PosixSystemInfo::host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less keeps the zeroed last byte as the terminator, even if a truncated name
  // comes back unterminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> PosixSystemInfo::user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit, and 16384 bytes is then used.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_name) {
    return std::nullopt;
  }
  return std::string(res->pw_name);
}

namespace {
// ko_KR.UTF-8@euro -> ko-KR; C and POSIX -> none.
std::optional<std::string> to_bcp47(std::string locale) {
  // Example: sr_RS.UTF-8@latin is cut at '@' to sr_RS.UTF-8, then at '.' to sr_RS, and becomes
  // sr-RS below.
  if (auto at = locale.find('@'); at != std::string::npos) locale.resize(at);
  if (auto dot = locale.find('.'); dot != std::string::npos) locale.resize(dot);
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  for (auto& c : locale) {
    if (c == '_') c = '-';
  }
  return locale;
}
}  // namespace

std::vector<std::string> PosixSystemInfo::preferred_ui_languages() {
  std::vector<std::string> out;
  if (auto list = env_.get("LANGUAGE"); list && !list->empty()) {
    for (std::string_view item : split(*list, ':')) {
      if (auto tag = to_bcp47(std::string(item))) out.push_back(*tag);
    }
  }
  // Only the first non-empty variable counts; even C, which adds nothing, ends the search. Tags
  // already taken from LANGUAGE may repeat here.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = env_.get(name); v && !v->empty()) {
      if (auto tag = to_bcp47(*v)) out.push_back(*tag);
      break;
    }
  }
  return out;
}

}  // namespace norvu_lib::platform::posix
