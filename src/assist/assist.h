#pragma once
// The assistant integrations' command bodies as the dispatcher calls them: the bridge service,
// the Codex agent helpers and the smart clipboard.

#include "common/json.h"
#include "common/result.h"
#include "lib/app.h"

namespace norvu_lib::assist {

// Whether a TCP connection to 127.0.0.1:8237 opens within 500 ms.
bool bridge_alive();
inline constexpr uint16_t kBridgePort = 8237;

Result<Json> bridge_check_prerequisites(App& app);
Result<Json> bridge_launch(App& app);
Result<Json> bridge_stop(App& app);

Result<Json> codex_status(App& app);
Result<Json> codex_install(App& app);  // task
Result<Json> codex_login(App& app);    // task
Result<Json> codex_logout(App& app);

// request and mode arrive as the page sent them; the bodies decode them.
Result<Json> smart_clipboard_send(App& app, const Json& request);  // task
Result<Json> smart_clipboard_set_mode(App& app, const Json& mode);
Result<Json> smart_clipboard_get_mode(App& app);

}  // namespace norvu_lib::assist
