#include "tool_packages/provision.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fatal.h"
#include "common/files.h"
#include "common/log.h"
#include "common/minisign.h"
#include "common/text.h"
#include "config/context.h"
#include "config/embedded.h"
#include "config/names.h"
#include "platform/os.h"
#include "tool_env/tool_env.h"
#include "tool_packages/status_file.h"
#include "tool_packages/unpack.h"

#ifndef NORVU_RESOURCES_URL
#error "NORVU_RESOURCES_URL (the release server's resources address) is a build setting"
#endif

namespace norvu_lib::resources {

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kZipAttempts = 10;
// A .minisig file is a few hundred bytes; a status file a few hundred more.
constexpr std::size_t kSignatureCap = 64 * 1024;
constexpr std::size_t kStatusCap = 64 * 1024;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.string() + std::string(suffix));
}

double seconds_since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

std::string whole_seconds(std::chrono::milliseconds d) {
  return std::to_string(std::max<std::int64_t>(1, (d.count() + 999) / 1000));
}

// The system's curl by its absolute path: the tool folders that provisioning puts in front of
// PATH must never stand in for it. It dies with the thread that waits for it, so a download ends
// with the program. "-q" (first, or curl ignores it) keeps a configuration file in the home
// folder from changing what is fetched or where it goes.
bool curl_download(const platform::OsServices& os, const std::string& url, const fs::path& dest,
                   const platform::HttpBounds& bounds) {
  platform::Spawner& spawner = *os.spawn;
  auto curl = spawner.find_in_path("curl", "/usr/bin:/bin");
  if (!curl) return false;
  platform::ProcessSpec spec;
  spec.program = *curl;
  spec.args = {"-q",
               "-fSL",
               "--retry",
               "3",
               "--connect-timeout",
               fmt::format("{}", static_cast<double>(bounds.connect_timeout.count()) / 1000),
               "--speed-limit",
               std::to_string(bounds.low_speed_bytes),
               "--speed-time",
               whole_seconds(bounds.low_speed_window),
               "--max-filesize",
               std::to_string(bounds.max_body_bytes),
               "-o",
               dest.string(),
               url};
  spec.env = os.env->snapshot();
  spec.out = platform::StdStream::null();
  spec.err = platform::StdStream::null();
  spec.die_with_parent = true;
  auto child = spawner.spawn(spec);
  if (!child) return false;
  // curl's own cap only stops a body that announces its length; a body without one is held to the
  // cap by the file-size limit, which ends curl at the first write past it. Set from outside right
  // after the start, before curl can have connected, let alone written that much (a curl that is
  // already gone wrote nothing like it: its own outcome stands).
  const rlimit cap{bounds.max_body_bytes, bounds.max_body_bytes};
  if (::prlimit(static_cast<pid_t>((*child)->pid()), RLIMIT_FSIZE, &cap, nullptr) != 0 &&
      errno != ESRCH) {
    (void)(*child)->kill();
    (void)(*child)->wait(std::nullopt);
    return false;
  }
  auto ended = (*child)->wait(std::nullopt);
  return ended.ok() && ended->has_value() && !(*ended)->signaled && (*ended)->code == 0;
}

}  // namespace

bool package_installed(const fs::path& resources, const ToolPackage& package) {
  return present(resources / package.marker_path) &&
         !unpack_incomplete(resources / package.extract_dir);
}

platform::HttpBounds default_download_bounds() {
  platform::HttpBounds bounds;
  bounds.max_body_bytes = std::uint64_t{2} << 30;
  return bounds;
}

PackageSource built_in_package_source() {
  return {NORVU_RESOURCES_URL, std::string(config::embedded::update_pubkey())};
}

bool any_marker_missing(const fs::path& resources) {
  for (const auto& package : kToolPackages) {
    if (!package_installed(resources, package)) return true;
  }
  return false;
}

bool resources_dir_writable(const fs::path& resources) {
  const fs::path probe = resources / (".write-test-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

void emit_resource_progress(App& app, const std::string& display_name, const std::string& status) {
  Json payload = Json::object();
  payload["name"] = display_name;
  payload["status"] = status;
  (void)app.shell().emit_all(names::kResourceProgress, payload);
}

// ---------------------------------------------------------------------------------------------

Provisioner::Provisioner(const platform::OsServices& os, ProvisionConfig config)
    : os_(platform::checked(os)), config_(std::move(config)) {}

PackageSource Provisioner::source() const {
  return config_.source ? *config_.source : built_in_package_source();
}

Result<fs::path> Provisioner::resources() const {
  return config_.resources ? config_.resources() : platform::resources_dir(*os_.paths);
}

bool Provisioner::writable(const fs::path& resources) const {
  return config_.writable ? config_.writable(resources) : resources_dir_writable(resources);
}

Result<fs::path> Provisioner::status_file() const {
  if (config_.exchange_dir) {
    auto dir = config_.exchange_dir();
    if (!dir) return make_error(dir.error());
    return *dir / kStatusFileName;
  }
  auto data = os_.paths->local_app_data_dir();
  if (!data) return make_error("no per-user data folder");
  return *data / "norvu" / "engine" / kStatusFileName;
}

void Provisioner::sleep(std::chrono::milliseconds d) const {
  if (config_.sleep) {
    config_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void Provisioner::spawn(std::function<void()> body) const {
  if (config_.spawn_thread) {
    config_.spawn_thread(std::move(body));
  } else {
    spawn_detached(std::move(body));
  }
}

bool Provisioner::download(const std::string& url, const fs::path& dest) const {
  return config_.download ? config_.download(url, dest)
                          : curl_download(os_, url, dest, config_.download_bounds);
}

bool Provisioner::fetch(const std::string& url, const fs::path& dest) const {
  // Only a complete download gets the final name: a cut one, or one whose program was ended, must
  // never pass for the package at the next start.
  const fs::path part = with_suffix(dest, ".part");
  if (!download(url, part)) {
    remove_quietly(part);
    return false;
  }
  std::error_code ec;
  fs::rename(part, dest, ec);
  if (ec) {
    remove_quietly(part);
    return false;
  }
  return true;
}

Result<void> Provisioner::verify(const fs::path& zip, const fs::path& signature_file,
                                 std::string_view download_name) const {
  auto key = minisign::PublicKey::parse_base64(source().public_key);
  if (!key) return make_error("the program's public key: " + key.error());
  auto text = read_file(signature_file, kSignatureCap);
  if (!text) return make_error("no signature beside the package: " + text.error());
  auto signature = minisign::Signature::parse(*text);
  if (!signature) return make_error(signature.error());
  if (auto ok = minisign::verify_file(*key, *signature, zip); !ok) return ok;
  // Every package is signed with the same key: without the name, one package served as another
  // would pass, and its tools would run under the other's name.
  return minisign::check_trusted_field(*signature, "file", download_name);
}

// ---------------------------------------------------------------------------------------------

void Provisioner::provision_tool_packages(App& app) {
  auto res = resources();
  if (!res) return;
  const fs::path dir = *res;
  if (!any_marker_missing(dir)) {
    spawn([this, dir] { tidy_resources_thread(dir); });
    return;
  }
  if (writable(dir)) {
    (void)app.shell().emit_all(names::kResourcesExtracting, Json(true));
    // Six downloads by as many curl processes, then their unpacks: they start once the splash page
    // has loaded, which would otherwise share the processor with them.
    app.shell().after_first_load(names::kMainWindow, config::kSplashLoadWait, [this, &app, dir] {
      spawn([this, &app, dir] { provision_resources_thread(app, dir); });
    });
    return;
  }
  // A file of an earlier run must not be taken for this one's.
  if (auto file = status_file()) remove_quietly(*file);
  spawn([this, &app, dir] { resources_progress_monitor(app, dir); });
}

bool Provisioner::provisioning_needs_elevation() {
  return resources::provisioning_needs_elevation(
      resources(), [this](const fs::path& dir) { return writable(dir); });
}

bool provisioning_needs_elevation(const Result<fs::path>& resources,
                                  const std::function<bool(const fs::path&)>& writable) {
  if (!resources || !any_marker_missing(*resources)) return false;
  return !writable(*resources);
}

bool provisioning_needs_elevation(platform::Paths& paths) {
  return provisioning_needs_elevation(platform::resources_dir(paths), resources_dir_writable);
}

void Provisioner::tidy_resources_thread(const fs::path& resources) {
  prepare_all_packages(resources, [](const std::string&, const std::string&) {});
}

void Provisioner::provision_resources_thread(App& app, const fs::path& resources) {
  const uint64_t seconds =
      prepare_all_packages(resources, [&app](const std::string& name, const std::string& status) {
        emit_resource_progress(app, name, status);
      });
  tool_env::extend_path_with_tools(*os_.env, resources);
  log::info(log::kResources, "[RESOURCE] 전체 리소스 준비 완료 ({}초)", seconds);
  (void)app.shell().emit_all(names::kResourcesReady, Json(seconds));
}

uint64_t Provisioner::prepare_all_packages(const fs::path& resources,
                                           const StatusCallback& status) {
  for (const auto& package : kToolPackages) {
    if (!package_installed(resources, package)) continue;
    const fs::path zip = resources / package.zip_name;
    if (present(zip)) remove_zip_with_retries(zip, package.display_name);
    for (const char* suffix : {".minisig", ".part", ".minisig.part"}) {
      remove_quietly(with_suffix(zip, suffix));
    }
  }
  const auto t0 = Steady::now();
  unpack_resources_parallel(resources, status);
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - t0).count());
}

void Provisioner::unpack_resources_parallel(const fs::path& resources,
                                            const StatusCallback& status) {
  std::vector<std::thread> threads;
  for (const auto& package : kToolPackages) {
    if (package_installed(resources, package)) continue;
    threads.push_back(start_thread(
        [this, &resources, &package, &status] { prepare_package(resources, package, status); }));
  }
  for (auto& t : threads) t.join();
}

void Provisioner::prepare_package(const fs::path& resources, const ToolPackage& package,
                                  const StatusCallback& status) {
  const auto t0 = Steady::now();
  if (package_installed(resources, package)) return;
  const std::string name(package.display_name);
  const fs::path zip = resources / package.zip_name;
  const fs::path signature = with_suffix(zip, ".minisig");
  const fs::path dest = resources / package.extract_dir;
  const std::string url = fmt::format("{}/{}", source().url, package.download_name);
  auto fail = [&] {
    remove_quietly(zip);
    remove_quietly(signature);
    status(name, std::string(kError));
  };

  if (!present(zip)) {
    log::info(log::kResources, "[RESOURCE] {} 다운로드: {}", name, url);
    status(name, std::string(kDownloading));
    if (!fetch(url, zip) || !fetch(url + ".minisig", signature)) {
      log::error(log::kResources, "[RESOURCE] {} 다운로드 실패", name);
      fail();
      return;
    }
    log::info(log::kResources, "[RESOURCE] {} 다운로드 완료 ({:.1f}초)", name, seconds_since(t0));
  } else if (!present(signature)) {
    // A zip put there without its signature: the signature comes from the same server.
    (void)fetch(url + ".minisig", signature);
  }

  // Nothing of a package reaches the resources folder before its signature is verified.
  if (auto verified = verify(zip, signature, package.download_name); !verified) {
    log::error(log::kResources, "[RESOURCE] {} 서명 확인 실패: {}", name, verified.error());
    fail();
    return;
  }

  log::info(log::kResources, "[RESOURCE] {} 해제 시작", name);
  status(name, std::string(kExtracting));
  if (auto unpacked = unpack_package(zip, dest, config_.unpack_limits, config_.unpack_observer);
      !unpacked) {
    log::error(log::kResources, "[RESOURCE] {} 해제 실패", name);
    log::error(log::kResources, "[RESOURCE] {}: {}", name, unpacked.error());
    // A zip that does not unpack would fail again at every start: the next one fetches it anew.
    fail();
    return;
  }
  remove_zip_with_retries(zip, name);
  remove_quietly(signature);
  log::info(log::kResources, "[RESOURCE] {} 완료 ({:.1f}초)", name, seconds_since(t0));
  status(name, std::string(kDone));
}

void Provisioner::remove_zip_with_retries(const fs::path& zip, std::string_view display_name) {
  int err = 0;
  for (int attempt = 1; attempt <= kZipAttempts; ++attempt) {
    // A zip that is already gone needs no more attempts.
    if (::unlink(zip.c_str()) == 0 || errno == ENOENT) return;
    err = errno;
    if (attempt < kZipAttempts) sleep(config_.zip_retry_pause);
  }
  log::warn(log::kResources, "[RESOURCE] {} zip 삭제 실패 (10회 시도): {}", display_name,
            errno_text(err));
}

void Provisioner::prepare_all_with_status_file() {
  auto res = resources();
  if (!res || !any_marker_missing(*res)) return;
  auto file = status_file();
  if (!file) {
    // Nobody can be told, but the packages are still installed.
    prepare_all_packages(*res, [](const std::string&, const std::string&) {});
    return;
  }
  StatusFileWriter writer(*file);
  const uint64_t seconds =
      prepare_all_packages(*res, [&writer](const std::string& name, const std::string& status) {
        writer.record_package_status(name, status);
      });
  writer.finish(seconds);
  log::info(log::kResources, "[RESOURCE] 전체 리소스 준비 완료 ({}초, 엔진 도우미)", seconds);
}

void Provisioner::resources_progress_monitor(App& app, const fs::path& resources) {
  auto engine_launched = [this] { return config_.engine_launched && config_.engine_launched(); };
  auto helper_downloading = [this] {
    return config_.helper_downloading_resources && config_.helper_downloading_resources();
  };
  bool extracting_sent = false;
  std::map<std::string, std::string> previous;
  for (;;) {
    sleep(config_.monitor_period);
    if (stop_) return;
    std::optional<Status> read;
    if (auto file = status_file()) {
      if (auto text = read_file(*file, kStatusCap)) read = parse_status(*text);
    }
    if (!read) {
      if (helper_downloading() || !engine_launched()) continue;
      log::warn(log::kResources, "[RESOURCE] 관리자 권한이 없어 리소스를 받을 수 없습니다");
      return;
    }
    if (!extracting_sent) (void)app.shell().emit_all(names::kResourcesExtracting, Json(true));
    for (const auto& [name, status] : read->items) {
      auto before = previous.find(name);
      if (before != previous.end() && before->second == status) continue;
      emit_resource_progress(app, name, status);
    }
    previous = read->items;
    if (read->ready) {
      tool_env::extend_path_with_tools(*os_.env, resources);
      (void)app.shell().emit_all(names::kResourcesReady, Json(read->elapsed));
      return;
    }
    extracting_sent = true;
  }
}

}  // namespace norvu_lib::resources
