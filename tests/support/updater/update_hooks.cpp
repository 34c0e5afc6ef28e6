/*
 * Overrides the updater plugin's endpoints and public key and the HTTP client's CA file from the
 * environment, each only when its variable is set, and always empties the proxy.
 */
#include "support/updater/update_hooks.h"

#include "platform/os.h"

namespace norvu_test {

void apply_update_hooks(norvu_lib::config::AppContext& context,
                        norvu_lib::platform::HttpClientOptions& http) {
  using norvu_lib::Json;
  const auto& env = *norvu_lib::platform::os().env;
  // Indexing adds an "updater" entry when the context has none, so the writes below always have a
  // target.
  Json& settings = context.plugins["updater"];
  if (auto endpoint = env.get("NORVU_TEST_UPDATE_ENDPOINT")) {
    settings["endpoints"] = Json::array({*endpoint});
  }
  if (auto key = env.get("NORVU_TEST_UPDATE_PUBKEY")) settings["pubkey"] = *key;
  if (auto ca = env.get("NORVU_TEST_UPDATE_CA")) http.ca_file = *ca;
  // The loopback server, never a proxy of the machine's.
  http.proxy = "";
}

}  // namespace norvu_test
