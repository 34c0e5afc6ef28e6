// No assistant integration runs: their commands answer that they are unavailable. The bridge's
// liveness probe, which bridge_status reports, is real.
#include "assist/assist.h"

#include <chrono>

#include "lib/dispatcher.h"
#include "platform/os.h"

namespace norvu_lib::assist {

// Reports true when a TCP connection to kBridgePort opens within 500 ms, through the process-wide
// OS services. It checks nothing about which user's program holds the port or whether it answers
// the bridge's protocol.
bool bridge_alive() {
  return platform::os().net->can_connect(kBridgePort, std::chrono::milliseconds(500));
}

// Each command body below ignores the App and returns the error unavailable_error builds from its
// own command name, so the caller can tell which command was refused.
Result<Json> bridge_check_prerequisites(App&) {
  return make_error(unavailable_error("bridge_check_prerequisites"));
}
Result<Json> bridge_launch(App&) {
  return make_error(unavailable_error("bridge_launch"));
}
Result<Json> bridge_stop(App&) {
  return make_error(unavailable_error("bridge_stop"));
}
Result<Json> codex_status(App&) {
  return make_error(unavailable_error("codex_status"));
}
Result<Json> codex_install(App&) {
  return make_error(unavailable_error("codex_install"));
}
Result<Json> codex_login(App&) {
  return make_error(unavailable_error("codex_login"));
}
Result<Json> codex_logout(App&) {
  return make_error(unavailable_error("codex_logout"));
}
// The request JSON is never decoded, so malformed input gets the same unavailable error as valid
// input.
Result<Json> smart_clipboard_send(App&, const Json&) {
  return make_error(unavailable_error("smart_clipboard_send"));
}
Result<Json> smart_clipboard_set_mode(App&, const Json&) {
  return make_error(unavailable_error("smart_clipboard_set_mode"));
}
Result<Json> smart_clipboard_get_mode(App&) {
  return make_error(unavailable_error("smart_clipboard_get_mode"));
}

}  // namespace norvu_lib::assist
