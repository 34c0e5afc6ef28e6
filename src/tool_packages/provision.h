#pragma once
// Tool-package provisioning: at start-up, decide from what is on disk whether a package is
// missing; fetch each missing one from the release server with the system curl, check its
// signature, unpack it in process and remove the zip, all missing packages at once, one thread
// each; tell the pages through events, or leave the work to the elevated helper and watch its
// status file when the resources folder is not ours to write.
//
// A package counts as installed only when its marker exists and its last unpack finished. A
// download goes to "<zip>.part" and is renamed when complete, its signature to "<zip>.minisig";
// a package whose signature does not verify with the program's key or was made for another file
// (its trusted comment must name the package's download name, "file:<name>", as the minisign
// tool writes it by default), or whose zip does not unpack within its bounds, is removed and ends
// in "error", so the next start fetches it again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/result.h"
#include "platform/http.h"
#include "platform/os.h"
#include "tool_packages/packages.h"
#include "tool_packages/unpack.h"

namespace norvu_lib::resources {

namespace fs = std::filesystem;

inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kExtracting = "extracting";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kError = "error";

// Called with (display name, status) from several package threads at once.
using StatusCallback = std::function<void(const std::string&, const std::string&)>;

// Where packages come from: the release server's resources address (no "/" at the end) and the
// public key that signs them (base64 of the minisign public-key text).
struct PackageSource {
  std::string url;
  std::string public_key;
};
// This build's: its configured resources address and the program's update key.
PackageSource built_in_package_source();

// The update download's bounds, and at most 2 GiB per file.
platform::HttpBounds default_download_bounds();

struct ProvisionConfig {
  // None: this build's.
  std::optional<PackageSource> source;
  // Fetches url into the file dest; true when it succeeded. None: the system curl.
  std::function<bool(const std::string& url, const fs::path& dest)> download;
  // The bounds of each download by the system curl: connection time-out, the low-speed floor, and
  // max_body_bytes per file (the deadline is not used). Past any of them the download fails.
  platform::HttpBounds download_bounds = default_download_bounds();
  // What one package may take when it is unpacked.
  UnpackLimits unpack_limits;
  // Told of each step of every unpack; none: nobody.
  UnpackObserver unpack_observer;
  // The pauses between zip deletions and between status-file polls. None: real sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds zip_retry_pause{3000};
  std::chrono::milliseconds monitor_period{1000};
  // The resources folder. None: the folder beside the executable, by the folder service.
  std::function<Result<fs::path>()> resources;
  // The writability test. None: resources_dir_writable.
  std::function<bool(const fs::path&)> writable;
  // The engine exchange folder, asked anew at every use. None: $XDG_DATA_HOME/norvu/engine, by the
  // folder service.
  std::function<Result<fs::path>()> exchange_dir;
  // What the progress monitor asks of the engine's start: whether the engine was launched and
  // whether the elevated helper is downloading the packages. None: false.
  std::function<bool()> engine_launched;
  std::function<bool()> helper_downloading_resources;
  // Runs a thread body detached. None: a new thread; one that cannot be made ends the process.
  std::function<void(std::function<void()>)> spawn_thread;
};

// What the start-up asks of the tool packages (through App::packages()).
class Packages {
 public:
  virtual ~Packages() = default;
  virtual void provision_tool_packages(App& app) = 0;
};

class Provisioner : public Packages {
 public:
  // The system curl is started through the process service of `os` with its environment, which
  // also receives the tool folders; its folder service finds what the configuration leaves open.
  explicit Provisioner(const platform::OsServices& os, ProvisionConfig config = {});
  Provisioner(const Provisioner&) = delete;
  Provisioner& operator=(const Provisioner&) = delete;

  // The setup step: starts at most one thread and returns at once. All installed: leftover zips
  // are removed, nothing is sent. Missing and writable: resources-extracting now, then the
  // packages on a thread with their progress, PATH extended, resources-ready. Missing and not
  // writable: resources.json is removed and the helper's status file watched.
  void provision_tool_packages(App& app) override;
  // provisioning_needs_elevation over this provisioner's resources folder and writability test.
  bool provisioning_needs_elevation();

  // Removes zips of installed packages, then prepares the missing ones; the whole seconds the
  // preparation took (the removal not counted).
  uint64_t prepare_all_packages(const fs::path& resources, const StatusCallback& status);
  // One thread per missing package, all at once; returns when all have ended.
  void unpack_resources_parallel(const fs::path& resources, const StatusCallback& status);
  void prepare_package(const fs::path& resources, const ToolPackage& package,
                       const StatusCallback& status);
  // Ten attempts, a pause between each; a warning after the last.
  void remove_zip_with_retries(const fs::path& zip, std::string_view display_name);

  // The elevated helper's run: nothing when a package is not missing or the resources folder is
  // unknown; otherwise the packages are prepared and every status is written to resources.json in
  // the exchange folder (which must exist), the last write with ready true.
  void prepare_all_with_status_file();

  // Thread bodies.
  void tidy_resources_thread(const fs::path& resources);
  void provision_resources_thread(App& app, const fs::path& resources);
  // Turns each change of the helper's status file into the events the in-process road sends.
  // Ends when the file says ready, or when the engine was started without the helper downloading
  // and no file can be read.
  void resources_progress_monitor(App& app, const fs::path& resources);

  // Ends the monitor at its next wake (tests; the process's provisioner runs until exit).
  void stop() { stop_ = true; }

 private:
  PackageSource source() const;
  Result<fs::path> resources() const;
  bool writable(const fs::path& resources) const;
  Result<fs::path> status_file() const;
  void sleep(std::chrono::milliseconds d) const;
  void spawn(std::function<void()> body) const;
  bool download(const std::string& url, const fs::path& dest) const;
  // Fetches url to dest through "<dest>.part"; nothing is left under either name on a failure.
  bool fetch(const std::string& url, const fs::path& dest) const;
  Result<void> verify(const fs::path& zip, const fs::path& signature,
                      std::string_view download_name) const;

  platform::OsServices os_;
  ProvisionConfig config_;
  std::atomic<bool> stop_{false};
};

// Some package is not installed.
bool any_marker_missing(const fs::path& resources);
// The resources folder is known, a package is missing and the folder is not writable: only the
// elevated helper can put the packages in place.
bool provisioning_needs_elevation(const Result<fs::path>& resources,
                                  const std::function<bool(const fs::path&)>& writable);
// The same for the resources folder beside the executable, with the program's writability test.
bool provisioning_needs_elevation(platform::Paths& paths);
// An empty file ".write-test-<pid>" can be made in the folder (it is removed again).
bool resources_dir_writable(const fs::path& resources);
// The status callback of the in-process road: the event resource-progress.
void emit_resource_progress(App& app, const std::string& display_name, const std::string& status);

}  // namespace norvu_lib::resources
