#pragma once
// How the program was installed: by the system's package manager, or as plain files.

#include <filesystem>
#include <string>
#include <string_view>

namespace norvu_lib::platform::posix {

// "deb" when the package manager's file list of `package` (<info>/<package>.list, or one per
// architecture, <package>:<arch>.list) names the executable; "bin" otherwise.
std::string bundle_type(const std::filesystem::path& exe, std::string_view package,
                        const std::filesystem::path& dpkg_info = "/var/lib/dpkg/info");

}  // namespace norvu_lib::platform::posix
