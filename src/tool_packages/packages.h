#pragma once
// The tool packages the engine's workflows need, as this platform's release server offers them:
// one zip each, unpacked into a folder of the resources folder. Paths are relative to the
// resources folder and use '/'.

#include <array>
#include <filesystem>
#include <string_view>

#include "platform/resources_layout.h"

namespace norvu_lib::resources {

struct ToolPackage {
  std::string_view zip_name;       // the zip in the resources folder (the download goes there)
  std::string_view display_name;   // statuses, events, the status file and the log
  std::string_view download_name;  // appended to the release server's resources address
  std::string_view extract_dir;    // what the zip is unpacked into
  std::string_view marker_path;    // exists once the package is installed
};

// Every pass over the packages goes in this order.
inline constexpr std::array<ToolPackage, 6> kToolPackages = {{
    {layout::kPythonPackagesZip, "Python 패키지", layout::kPythonPackagesZip, layout::kPythonLib,
     layout::kPythonSitePackages},
    {layout::kGitZip, "Git", layout::kGitZip, layout::kGitRoot, layout::kGitMarker},
    {layout::kImageMagickZip, "ImageMagick", layout::kImageMagickZip, layout::kImageMagick,
     layout::kImageMagickMarker},
    {layout::kFfmpegZip, "ffmpeg", layout::kFfmpegZip, layout::kFfmpeg, layout::kFfmpegMarker},
    {layout::kNodeZip, "Node.js", layout::kNodeZip, layout::kNode, layout::kNodeMarker},
    {layout::kUvZip, "uv", layout::kUvZip, layout::kUv, layout::kUvMarker},
}};

// Installed: the marker exists (a file or a folder, links followed) and no unpack into the
// package's folder was left unfinished.
bool package_installed(const std::filesystem::path& resources, const ToolPackage& package);

}  // namespace norvu_lib::resources
