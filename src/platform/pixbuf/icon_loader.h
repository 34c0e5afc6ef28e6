#pragma once
// Pictures a page or a workspace names (an app's icon) decoded with their size bounded before any
// pixel is: a small file can declare a picture of billions of pixels, whose decoding would take
// seconds of whichever thread does it and gigabytes of memory.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace norvu_lib::platform::posix {

inline constexpr int kMaxIconEdge = 4096;
inline constexpr std::size_t kMaxIconFileBytes = 16u << 20;

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

struct LoadedIcon {
  Pixbuf pixbuf;        // the picture, scaled down to fit the edge asked for; none: see below
  std::string refused;  // why the picture was refused before decoding (too large); empty when not
  std::string error;    // why it could not be read or decoded otherwise
};

// Decodes the picture (any format gdk-pixbuf reads: PNG, ICO ...) on the calling thread. Refused
// before decoding: more than kMaxIconFileBytes bytes, or a picture wider or higher than
// kMaxIconEdge pixels. A larger picture than `fit` (both edges) is scaled down while it is decoded.
LoadedIcon decode_icon(std::string_view bytes, int fit);
// The same for a file: only a regular file is read, and none larger than kMaxIconFileBytes.
LoadedIcon load_icon_file(const std::filesystem::path& file, int fit);

}  // namespace norvu_lib::platform::posix
