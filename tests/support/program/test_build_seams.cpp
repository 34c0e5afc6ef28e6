// The test build of the program (norvu-test), never the one that ships. End-to-end tests steer it
// through its environment:
//   NORVU_TEST_REPORT            a file the shell appends its window facts to
//   NORVU_TEST_RESOURCES_URL     the tool packages' address, with
//   NORVU_TEST_RESOURCES_PUBKEY  the key that signs them (base64 of a minisign public-key text)
//   NORVU_TEST_UPDATE_ENDPOINT   the update manifest's address (https://127.0.0.1:<port>/...)
//   NORVU_TEST_UPDATE_PUBKEY     the base64 of the update key's minisign public-key text
//   NORVU_TEST_UPDATE_CA         a CA file the HTTP client trusts instead of the system's
//   NORVU_TEST_WATCHDOG_INTERVAL_MS  the main-thread watchdog's check interval
//   NORVU_TEST_BLOCK_MAIN_THREAD     set: the main loop hangs once set up
//   NORVU_TEST_ENGINE_TIMINGS=program  the engine monitor keeps the program's own timings
// and otherwise its engine monitor runs on the short timings of support/program/test_timings.h.
#include <exception>
#include <string>

#include "build_seams.h"
#include "support/program/test_timings.h"

namespace norvu_lib {

BuildSeams build_seams(const platform::Environment& env) {
  BuildSeams seams;
  auto url = env.get("NORVU_TEST_RESOURCES_URL");
  auto key = env.get("NORVU_TEST_RESOURCES_PUBKEY");
  if (url && key) seams.package_source = resources::PackageSource{*url, *key};

  auto endpoint = env.get("NORVU_TEST_UPDATE_ENDPOINT");
  auto pubkey = env.get("NORVU_TEST_UPDATE_PUBKEY");
  auto ca = env.get("NORVU_TEST_UPDATE_CA");
  seams.updates = [endpoint, pubkey, ca](config::AppContext& context,
                                         platform::HttpClientOptions& http) {
    Json& settings = context.plugins["updater"];
    if (endpoint) settings["endpoints"] = Json::array({*endpoint});
    if (pubkey) settings["pubkey"] = *pubkey;
    if (ca) http.ca_file = *ca;
    // The loopback server, never a proxy of the machine's.
    http.proxy = "";
  };

  // The benchmarks measure the monitor as it ships: four times the probes would be our own cost.
  if (env.get("NORVU_TEST_ENGINE_TIMINGS").value_or("") != "program") {
    seams.engine_timings = norvu_test::test_engine_timings();
  }
  if (auto ms = env.get("NORVU_TEST_WATCHDOG_INTERVAL_MS")) {
    try {
      if (long long v = std::stoll(*ms); v > 0)
        seams.watchdog_interval = std::chrono::milliseconds(v);
    } catch (const std::exception&) {
    }
  }
  seams.block_main_thread = env.get("NORVU_TEST_BLOCK_MAIN_THREAD").has_value();
  if (auto report = env.get("NORVU_TEST_REPORT"); report && !report->empty()) {
    seams.window_report = *report;
  }
  return seams;
}

}  // namespace norvu_lib
