#pragma once
// The update manager over fakes: a fake clock whose sleeps return at once, a fake installer, a
// FakeShell application whose updater settings name a loopback update server and a key made at
// test time, and one sequence that records the engine operations, sleeps, events and installs in
// the order they happened.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/http.h"
#include "platform/installer.h"
#include "support/engine_control.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/release_kit.h"
#include "support/update_server.h"
#include "update/manager.h"

namespace norvu_test {

namespace fs = std::filesystem;
namespace upd = norvu_lib::update;
using norvu_lib::update::UpdatePhase;
using std::chrono::milliseconds;

class Sequence {
 public:
  void add(std::string item) {
    std::lock_guard l(mu_);
    items_.push_back(std::move(item));
  }
  std::vector<std::string> get() const {
    std::lock_guard l(mu_);
    return items_;
  }
  std::size_t count(const std::string& item) const {
    const auto all = get();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), item));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// Stages a copy as the real launcher does, and instead of starting it records what would have
// run and answers `error` (a start that works never returns).
class FakeInstaller : public norvu_lib::platform::InstallerLauncher {
 public:
  FakeInstaller(Sequence& seq, fs::path dir) : seq_(seq), dir_(std::move(dir)) {}

  norvu_lib::Result<fs::path> stage(const fs::path& package) override {
    std::lock_guard l(mu_);
    const fs::path copy = dir_ / ("staged-" + std::to_string(++staged_));
    std::error_code ec;
    fs::copy_file(package, copy, ec);
    if (ec) return norvu_lib::make_error("cannot stage: " + ec.message());
    return copy;
  }
  void discard(const fs::path& staged) override {
    std::error_code ec;
    fs::remove(staged, ec);
  }
  norvu_lib::Error start_and_exit(const fs::path& staged,
                                  const norvu_lib::platform::InstallerRun& run) override {
    seq_.add("install " + run.to_version);
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      started.push_back(read_file(staged));
      hook = on_start;
    }
    if (hook) hook();
    return norvu_lib::make_error(error);
  }

  std::mutex mu_;
  std::vector<std::string> started;  // the bytes of every staged copy that was started
  std::function<void()> on_start;
  std::string error = "the installer cannot start";

 private:
  Sequence& seq_;
  fs::path dir_;
  int staged_ = 0;
};

class UpdateRig {
 public:
  explicit UpdateRig(std::vector<std::string> args = {"/opt/norvu/norvu"})
      : f(std::move(args)), installer(std::make_shared<FakeInstaller>(seq, scratch.path())) {
    norvu_lib::log::init({.file = {}, .to_stdout = false});
    norvu_lib::log::set_capture(
        [this](norvu_lib::log::Level level, std::string_view target, std::string_view msg) {
          if (target != norvu_lib::log::kUpdate) return;
          const char* name = level == norvu_lib::log::Level::Error  ? "error"
                             : level == norvu_lib::log::Level::Warn ? "warn"
                                                                    : "info";
          std::lock_guard l(logs_mu);
          logs.push_back(std::string(name) + " " + std::string(msg));
        });
    f.context.plugins["updater"] = {{"endpoints", {server.url("/update.json")}},
                                    {"pubkey", kit.pubkey("a")}};
    f.shell.add_window("main", false);
    f.shell.on_emit = [this](const EmittedEvent& e) {
      seq.add("event " + e.event + " " +
              (e.payload.is_object() ? e.payload["phase"].get<std::string>()
                                     : e.payload.get<std::string>()));
    };

    // Every sleep goes into the sequence, then to the test's hook.
    clock.on_slept = [this](milliseconds d) {
      seq.add("sleep " + std::to_string(d.count()));
      std::function<void(milliseconds)> hook;
      {
        std::lock_guard l(sleep_mu_);
        hook = on_sleep_;
      }
      if (hook) hook(d);
    };
    deps.clock = &clock;
    deps.http = norvu_lib::platform::make_http_client({.allow_loopback_http = true, .proxy = ""});
    deps.installer = installer;
    deps.limits.connect_timeout = std::chrono::seconds(2);
    deps.limits.low_speed_window = std::chrono::seconds(2);
    deps.limits.check_deadline = std::chrono::seconds(20);
    deps.local_app_data = [this](norvu_lib::App&) -> std::optional<fs::path> {
      if (!app_data_known) return std::nullopt;
      return data.path();
    };
    deps.environment = [this](norvu_lib::App&,
                              const std::string& name) -> std::optional<std::string> {
      std::lock_guard l(env_mu);
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    deps.languages = [this](norvu_lib::App&) {
      std::lock_guard l(env_mu);
      return languages;
    };
    deps.stop_engine = [this](norvu_lib::App&) { seq.add("stop"); };
    deps.spawn_engine_start = [this](norvu_lib::App&, std::string ws) { seq.add("spawn " + ws); };
    deps.spawn_thread = [this](std::function<void()> fn) {
      std::lock_guard l(threads_mu);
      threads.emplace_back(std::move(fn));
    };
    deps.engine_port = 1;  // nothing listens: not busy
    // The busy question goes over real loopback: some tests run an engine that answers it.
    deps.net = norvu_test::real_os().net;
  }

  ~UpdateRig() {
    join_threads();
    norvu_lib::log::set_capture(nullptr);
    norvu_lib::log::init({});
  }

  // Runs after each sleep of the manager's clock, once it is recorded.
  void set_on_sleep(std::function<void(milliseconds)> hook) {
    std::lock_guard l(sleep_mu_);
    on_sleep_ = std::move(hook);
  }

  upd::Manager& manager() {
    if (!m) m = std::make_unique<upd::Manager>(deps);
    return *m;
  }
  norvu_lib::App& app() { return f.app; }

  void join_threads() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard l(threads_mu);
        batch.swap(threads);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }
  std::size_t threads_started() {
    std::lock_guard l(threads_mu);
    return threads.size();
  }

  fs::path updates() const { return data.path() / "com.norvu.desktop" / "updates"; }
  fs::path cached(const std::string& version) const {
    return updates() / ("norvu-" + version + ".update");
  }

  // The release of `version` at /update.json with its package at /norvu-<version>.update, signed
  // with `key` for that version and this platform; the signature of other bytes when
  // `signed_bytes` is given, with another trusted comment when `comment` is.
  std::string serve(const std::string& version, const std::string& package,
                    const Json& product = nullptr, const std::string& key = "a",
                    std::optional<std::string> signed_bytes = std::nullopt,
                    std::optional<std::string> comment = std::nullopt) {
    const std::string sig =
        kit.sign(signed_bytes.value_or(package), key, comment.value_or(release_comment(version)));
    UpdateReply manifest;
    manifest.content_type = "application/json";
    manifest.body =
        release_manifest(version, server.url("/norvu-" + version + ".update"), sig, product).dump();
    server.route("/update.json", manifest);
    UpdateReply p;
    p.body = package;
    server.route("/norvu-" + version + ".update", p);
    return sig;
  }
  void serve_nothing() {
    UpdateReply none;
    none.status = 204;
    none.body.clear();
    server.route("/update.json", none);
  }
  // An offer of `version` taken from a manifest without the network.
  upd::Update offer(const std::string& version, const std::string& signature,
                    const Json& product = nullptr) {
    auto updater = manager().build_updater(app(), std::nullopt);
    EXPECT_TRUE(updater.ok()) << updater.error();
    auto got = updater->read_manifest(
        release_manifest(version, server.url("/norvu-" + version + ".update"), signature, product)
            .dump());
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && got->has_value() ? **got : upd::Update{};
  }
  // A ready update in the state, its signed file in the cache.
  void make_ready(const std::string& version, const std::string& bytes) {
    const std::string sig = kit.sign_release(bytes, version);
    write_file(cached(version), bytes);
    upd::Update u = offer(version, sig);
    manager().edit_state([&](upd::UpdateState& s) {
      s.update = u;
      s.ready_file = cached(version);
      s.phase = UpdatePhase::Ready;
    });
  }

  std::vector<std::string> update_logs() {
    std::lock_guard l(logs_mu);
    return logs;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : f.shell.events_named("update-state")) out.push_back(e.payload["phase"]);
    return out;
  }

  Sequence seq;
  ScratchDir scratch{"norvu-update-rig"};
  ScratchDir data{"norvu-update-data"};
  FakeApp f;
  FakeClock clock;
  std::shared_ptr<FakeInstaller> installer;
  UpdateServer server;
  ReleaseKit kit;
  upd::Deps deps;
  bool app_data_known = true;

  std::mutex env_mu;
  std::map<std::string, std::string> env;
  std::vector<std::string> languages = {"en-US"};

  std::mutex logs_mu;
  std::vector<std::string> logs;
  std::mutex threads_mu;
  std::vector<std::thread> threads;

 private:
  std::mutex sleep_mu_;
  std::function<void(milliseconds)> on_sleep_;
  std::unique_ptr<upd::Manager> m;
};

}  // namespace norvu_test
