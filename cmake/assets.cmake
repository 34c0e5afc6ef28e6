# Build-time assets: the splash page with the logo inlined (brotli-compressed), the default window
# icon and the update public key become one generated source of the core. The tool runs on the
# build machine and needs only libbrotlienc.

add_executable(norvu_embed_assets ${CMAKE_SOURCE_DIR}/assets/tools/embed_assets.cpp)
target_link_libraries(norvu_embed_assets PRIVATE PkgConfig::BROTLI)

set(NORVU_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(NORVU_SPLASH_HTML ${NORVU_GENERATED_DIR}/splash/index.html)
set(NORVU_EMBEDDED_CPP ${NORVU_GENERATED_DIR}/norvu_embedded.cpp)
set(NORVU_ASSET_INPUTS
  ${CMAKE_SOURCE_DIR}/assets/splash/index.html
  ${CMAKE_SOURCE_DIR}/assets/icons/logo.png
  ${CMAKE_SOURCE_DIR}/assets/icons/32x32.rgba
  ${CMAKE_SOURCE_DIR}/assets/update-key.pub)

file(MAKE_DIRECTORY ${NORVU_GENERATED_DIR}/splash)
add_custom_command(
  OUTPUT ${NORVU_EMBEDDED_CPP} ${NORVU_SPLASH_HTML}
  COMMAND norvu_embed_assets ${NORVU_ASSET_INPUTS} ${NORVU_SPLASH_HTML} ${NORVU_EMBEDDED_CPP}
  DEPENDS norvu_embed_assets ${NORVU_ASSET_INPUTS}
  COMMENT "Embedding the splash page, the window icon and the update key"
  VERBATIM)

list(APPEND NORVU_GENERATED_SOURCES ${NORVU_EMBEDDED_CPP})
