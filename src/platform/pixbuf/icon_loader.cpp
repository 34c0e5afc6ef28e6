#include "platform/pixbuf/icon_loader.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/files.h"

namespace norvu_lib::platform::posix {

namespace {

struct Prepared {
  int width = 0;
  int height = 0;
  int fit = 0;
  bool too_large = false;
};

// Called once the loader has read the picture's header, before any pixel is decoded.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* p = static_cast<Prepared*>(data);
  p->width = width;
  p->height = height;
  if (width > kMaxIconEdge || height > kMaxIconEdge) {
    p->too_large = true;
    // No pixel buffer is made for a picture of no size: the decoder stops here.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  if (p->fit > 0 && (width > p->fit || height > p->fit)) {
    const double scale =
        std::min(static_cast<double>(p->fit) / width, static_cast<double>(p->fit) / height);
    gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * scale)),
                               std::max(1, static_cast<int>(height * scale)));
  }
}

std::string too_many_bytes(std::size_t size) {
  return fmt::format("the picture is {} bytes, more than the limit of {} bytes", size,
                     kMaxIconFileBytes);
}

}  // namespace

LoadedIcon decode_icon(std::string_view bytes, int fit) {
  LoadedIcon out;
  if (bytes.size() > kMaxIconFileBytes) {
    out.refused = too_many_bytes(bytes.size());
    return out;
  }
  Prepared prepared;
  prepared.fit = fit;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &prepared);
  GError* error = nullptr;
  bool ok = true;
  // Fed in pieces, so that a picture found too large at its header is not decoded any further.
  constexpr std::size_t kPiece = 64 << 10;
  for (std::size_t at = 0; ok && at < bytes.size() && !prepared.too_large; at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n,
                                 &error);
  }
  // Closing is needed even after a failed write, and tells whether the picture was whole.
  GError* close_error = nullptr;
  ok = gdk_pixbuf_loader_close(loader, &close_error) && ok;
  if (prepared.too_large) {
    out.refused = fmt::format("the picture is {}x{} pixels, larger than {}x{}", prepared.width,
                              prepared.height, kMaxIconEdge, kMaxIconEdge);
  } else if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    out.pixbuf.reset(GDK_PIXBUF(g_object_ref(pixbuf)));
  } else {
    const GError* why = error ? error : close_error;
    out.error = why ? why->message : "not a picture";
  }
  if (error) g_error_free(error);
  if (close_error) g_error_free(close_error);
  g_object_unref(loader);
  return out;
}

LoadedIcon load_icon_file(const std::filesystem::path& file, int fit) {
  LoadedIcon out;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > kMaxIconFileBytes) {
    out.refused = too_many_bytes(static_cast<std::size_t>(st.st_size));
    return out;
  }
  auto bytes = read_file(file, kMaxIconFileBytes);
  if (!bytes) {
    // The file may have grown since it was looked at.
    if (bytes.error() == "file too large") {
      out.refused =
          fmt::format("the picture is more than the limit of {} bytes", kMaxIconFileBytes);
    } else {
      out.error = bytes.error();
    }
    return out;
  }
  return decode_icon(*bytes, fit);
}

}  // namespace norvu_lib::platform::posix
