// Placeholder bodies until the engine supervisor lands.
#include "sidecar/sidecar.h"

#include "platform/paths.h"

namespace norvu_lib::sidecar {

void spawn_engine_start(App&, std::string) {}
void stop_engine() {}
// The port comes from the state; while none is set, the call fails with the text get_sidecar_port
// reports.
Result<uint16_t> engine_port(const AppState& state) {
  auto port = state.sidecar_port.get();
  if (!port) return make_error("Sidecar not started");
  return *port;
}
// A default JobsCount, with kind Unreachable and count 0.
JobsCount running_jobs_count() { return {}; }
std::string launch_secret() { return std::string(64, '0'); }
// For example, an executable at /opt/x/bin/app gives /opt/x/bin/resources.
Result<std::filesystem::path> resources_dir() {
  auto exe = platform::current_exe();
  if (!exe || !exe->has_parent_path()) return make_error("Cannot find exe dir");
  return exe->parent_path() / "resources";
}

}  // namespace norvu_lib::sidecar
