#pragma once
// What the build embeds from config/ (defined in a source generated at build time).

#include <cstdint>
#include <span>
#include <string_view>

#include "config/context.h"

namespace norvu_lib::config::embedded {

// Adds the splash page "/index.html" (brotli-compressed) to the table.
void register_assets(AssetTable& table);
// The default window icon: 32x32 RGBA, rows from the top.
std::span<const uint8_t> default_icon_rgba();
// The update public key: base64 of the whole minisign .pub file.
std::string_view update_pubkey();

}  // namespace norvu_lib::config::embedded
