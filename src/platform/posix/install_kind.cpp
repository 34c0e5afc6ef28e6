/*
 * Decides whether the executable came from a package. bundle_type first checks the package's own
 * file list in the dpkg info folder, then any "<package>:<arch>.list" there. lists reads a list
 * line by line and looks for the executable's path either as given or as resolved through
 * symlinks.
 */
#include "platform/posix/install_kind.h"

#include <sstream>

#include "common/files.h"

namespace norvu_lib::platform::posix {

namespace fs = std::filesystem;

namespace {

bool lists(const fs::path& list, const std::string& exe, const std::string& real) {
  auto text = read_file(list, 64u << 20);
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line == exe || line == real) return true;
  }
  return false;
}

}  // namespace

std::string bundle_type(const fs::path& exe, std::string_view package, const fs::path& dpkg_info) {
  if (package.empty()) return "bin";
  std::error_code ec;
  const std::string real = fs::weakly_canonical(exe, ec).string();
  const std::string name(package);
  if (lists(dpkg_info / (name + ".list"), exe.string(), real)) return "deb";
  for (const auto& entry : fs::directory_iterator(dpkg_info, ec)) {
    const std::string file = entry.path().filename().string();
    // The ":" after the name keeps other packages whose names merely start with this one from
    // matching, and the size test keeps the ".list" comparison in range.
    if (file.rfind(name + ":", 0) == 0 && file.size() > 5 &&
        file.compare(file.size() - 5, 5, ".list") == 0 && lists(entry.path(), exe.string(), real)) {
      return "deb";
    }
  }
  return "bin";
}

}  // namespace norvu_lib::platform::posix
