/*
 * Builds the AppContext: product and package strings, the main window, settings for the deep-link
 * and updater plugins, the default icon and the embedded assets. spawn_context_thread runs that
 * build on a pthread given a chosen stack size, joins it, and returns the result by value.
 * AssetTable keeps each asset's Brotli-compressed bytes under its path and inflates them only when
 * load is called.
 */
#include "config/context.h"

#include <brotli/decode.h>
#include <pthread.h>

#include <algorithm>
#include <utility>

#include "common/fatal.h"
#include "config/embedded.h"
#include "config/names.h"

namespace norvu_lib::config {

namespace {

// The embedded pages are a few hundred KiB; anything that inflates past this is not ours.
constexpr std::size_t kMaxDecodedAsset = 64u << 20;

constexpr platform::Rgba kMainBackground{0x63, 0x66, 0xf1, 0xff};  // #6366f1

platform::WindowDef main_window_def() {
  platform::WindowDef w;
  w.label = std::string(names::kMainWindow);
  w.url = std::string(kSplashUrl);
  w.title = std::string(kProductName);
  w.width = 1280;
  w.height = 720;
  w.min_width = 1000;
  w.min_height = 640;
  w.center = true;
  w.visible = false;
  w.focus = true;
  w.resizable = true;
  w.background = kMainBackground;
  return w;
}

Json deep_link_settings() {
  return Json{{"desktop", Json{{"schemes", Json::array({std::string(kDeepLinkScheme)})}}}};
}

Json updater_settings() {
  return Json{{"endpoints", Json::array({std::string(kUpdateEndpoint)})},
              {"pubkey", std::string(embedded::update_pubkey())}};
}

// Lives on the stack of run_on_thread_with_stack; the thread may use it only because that function
// joins before returning.
struct ThreadJob {
  const char* name;
  void (*fn)(void*);
  void* arg;
};

void* thread_main(void* raw) {
  const auto* job = static_cast<const ThreadJob*>(raw);
#if defined(__GLIBC__)
  // Linux limits thread names to 15 bytes plus NUL; a longer name makes this call fail, and its
  // result is ignored.
  pthread_setname_np(pthread_self(), job->name);
#endif
  job->fn(job->arg);
  return nullptr;
}

}  // namespace

void AssetTable::add(std::string path, const uint8_t* data, std::size_t size) {
  // A path added twice keeps only the bytes of the later call.
  entries_[std::move(path)] = std::vector<uint8_t>(data, data + size);
}

// The pointer stays valid only until entries_ is changed.
const std::vector<uint8_t>* AssetTable::find(std::string_view path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::vector<uint8_t>> AssetTable::load(std::string_view path) const {
  const std::vector<uint8_t>* packed = find(path);
  if (packed == nullptr) return std::nullopt;

  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<uint8_t> out;
  std::size_t avail_in = packed->size();
  const uint8_t* next_in = packed->data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The buffer doubles, but never grows by less than 64 KiB and never past kMaxDecodedAsset: 0
  // becomes 65536, then 131072, and so on. After each pass the unfilled tail is cut off, so
  // out.size() is always the count of bytes produced. If the cap is reached, or the input is
  // truncated or corrupt, the loop ends without SUCCESS and load returns nullopt.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (out.size() >= kMaxDecodedAsset) break;
    const std::size_t used = out.size();
    out.resize(std::min(kMaxDecodedAsset, std::max<std::size_t>(used * 2, 64 * 1024)));
    std::size_t avail_out = out.size() - used;
    uint8_t* next_out = out.data() + used;
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.resize(out.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after a complete stream mean the entry is not what the build stored.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : entries_) out.push_back(path);
  return out;
}

// Null when no plugin is registered under that key.
const Json* AppContext::plugin_settings(std::string_view key) const {
  auto it = plugins.find(key);
  return it == plugins.end() ? nullptr : &it->second;
}

AppContext build_app_context() {
  AppContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.package = PackageInfo{
      .name = std::string(kProductName),
      .version = std::string(kVersion),
      .authors = "norvu team <desktop@norvu.app>",
      .description = "norvu desktop edition",
  };
  c.main_window = main_window_def();
  c.plugins.emplace("deep-link", deep_link_settings());
  c.plugins.emplace("updater", updater_settings());
  const auto icon = embedded::default_icon_rgba();
  // A square icon of kDefaultIconSize pixels on each side, with the embedded RGBA bytes copied
  // into it.
  c.default_icon = platform::Icon{kDefaultIconSize, kDefaultIconSize, {icon.begin(), icon.end()}};
  embedded::register_assets(c.assets);
  return c;
}

bool run_on_thread_with_stack(std::size_t stack_bytes, const char* name, void (*fn)(void*),
                              void* arg) {
  // std::thread cannot choose its stack size.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  ThreadJob job{name, fn, arg};
  pthread_t thread;
  // The thread is created only once the stack size has been accepted. The attribute object is
  // destroyed in both cases, which POSIX allows after pthread_create.
  const bool made = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                    pthread_create(&thread, &attr, &thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return false;
  // The join must finish before job, which the thread reads, and arg go out of scope. That is why
  // a failed join ends the process instead of returning.
  if (pthread_join(thread, nullptr) != 0) fatal("failed to join the context thread");
  return true;
}

AppContext spawn_context_thread() {
  AppContext context;
  // The lambda captures nothing, so it converts to the plain function pointer the pthread entry
  // needs. It writes the built context into the caller's local through arg.
  const bool ran = run_on_thread_with_stack(
      kContextThreadStack, "gen-context",
      [](void* out) { *static_cast<AppContext*>(out) = build_app_context(); }, &context);
  if (!ran) fatal("unable to create thread with 8MiB stack");
  return context;
}

AppContext spawn_context_thread(AssetTable assets) {
  // The context is built in full first, and then the caller's table replaces the embedded assets
  // that build_app_context registered.
  AppContext c = spawn_context_thread();
  c.assets = std::move(assets);
  return c;
}

}  // namespace norvu_lib::config
