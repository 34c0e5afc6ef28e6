#pragma once
// A private resources folder for real engine starts: core.bin is a copy of the stand-in engine's
// jar and jre-minimal/bin/java the JDK launcher link, under a scratch folder whose path is unique,
// so the left-over-engine scan can be pointed at this folder's core.bin and never touches another
// test's engine. HOME (a temporary home), the engine's control file and reports folder are set in
// the program's environment object, which every engine start copies.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/supervisor.h"
#include "support/engine_control.h"
#include "support/loopback.h"
#include "support/temp_home.h"

namespace norvu_test {

namespace fs = std::filesystem;

// A loopback port that nobody listens on right now.
inline uint16_t ephemeral_port() {
  auto [fd, port] = loopback_listener(1);
  ::close(fd);
  return port;
}

struct EngineFixture {
  TemporaryHome scratch{"norvu-sidecar"};
  fs::path res = scratch.root() / "resources";
  fs::path home = scratch.home();
  fs::path ws = scratch.root() / "workspace";
  fs::path control = scratch.root() / "control.json";
  EngineReports reports{scratch.root() / "reports"};
  uint16_t port = ephemeral_port();

  EngineFixture() {
    fs::create_directories(res / "jre-minimal" / "bin");
    fs::create_directories(home);
    fs::create_directories(ws);
    fs::create_directories(reports.dir());
    fs::copy_file(engine_jar(), res / "core.bin");
    fs::create_symlink(engine_java(), res / "jre-minimal" / "bin" / "java");
    scratch.env().set("NORVU_TEST_ENGINE_CONTROL", control.string());
    scratch.env().set("NORVU_TEST_ENGINE_REPORTS", reports.dir().string());
    set_control(EngineControl());
  }
  ~EngineFixture() { kill_processes_with_env(marker()); }

  std::string marker() const { return "NORVU_TEST_ENGINE_REPORTS=" + reports.dir().string(); }
  void set_control(const EngineControl& c) const { write_control_file(control, c); }
  fs::path data() const { return home / ".norvu" / "data"; }

  // The program's services over this scratch home.
  norvu_lib::platform::OsServices services() const { return scratch.services(); }

  norvu_lib::sidecar::SupervisorConfig config() const {
    norvu_lib::sidecar::SupervisorConfig c;
    c.port = port;
    c.resources = [r = res]() -> norvu_lib::Result<fs::path> { return r; };
    c.engine_needle = (res / "core.bin").string();
    c.needs_elevation = [] { return false; };
    return c;
  }
};

}  // namespace norvu_test
