// The supervisor's exchanges with the engine: the probe, the shutdown request and the running
// count, each with its own bounds.
#include "common/log.h"
#include "common/utf8.h"
#include "engine/supervisor.h"
#include "platform/engine_get.h"

namespace norvu_lib::sidecar {

using std::chrono::milliseconds;

namespace {

// Connect plus one read, with room to spare: enough for an engine that answers, bounded for one
// that accepts and then says nothing.
const platform::EngineGetLimits kProbe{.connect = milliseconds(300),
                                       .deadline = milliseconds(300 + 3000 + 500),
                                       .read = milliseconds(3000),
                                       .max_bytes = 16,
                                       .first_read_only = true};
const platform::EngineGetLimits kShutdown{.connect = milliseconds(500),
                                          .deadline = milliseconds(500 + 1000 + 500),
                                          .read = milliseconds(1000),
                                          .max_bytes = 256,
                                          .first_read_only = true};
constexpr milliseconds kShutdownConnect{500};
// Connect plus one full read: enough for an engine that answers, bounded for one that trickles.
const platform::EngineGetLimits kJobs{.connect = milliseconds(500),
                                      .deadline = milliseconds(3000),
                                      .read = milliseconds(2000),
                                      .max_bytes = 64 * 1024};

}  // namespace

bool probe_engine_http(platform::Net& net, uint16_t port, std::string_view path) {
  auto answer = platform::engine_get(net, port, path, kProbe);
  if (answer.data.size() < 12) return false;
  std::string text = lossy_utf8(answer.data);
  return text.rfind("HTTP/1.1 200", 0) == 0 || text.rfind("HTTP/1.0 200", 0) == 0;
}

bool Supervisor::probe(std::string_view path) {
  return probe_engine_http(net_, port(), path);
}

void Supervisor::request_engine_shutdown() {
  auto first = net_.connect(port(), kShutdownConnect, std::nullopt);
  if (!first) {
    log::warn(log::kSidecar, "Sidecar not reachable — skipping graceful shutdown");
    return;
  }
  log::info(log::kSidecar, "Requesting graceful shutdown via /api/v2/system/shutdown");
  (void)platform::engine_get(net_, port(), "/api/v2/system/shutdown", kShutdown);
  log::info(log::kSidecar, "Shutdown request sent, waiting for process exit");
}

JobsCount Supervisor::running_jobs_count() {
  // An engine may keep the connection open after a complete answer: reading ends when the peer
  // closes, a read times out or the cap is reached, and what came until then is the answer.
  auto answer = platform::engine_get(net_, port(), "/api/v2/system/jobs/running-count", kJobs);
  if (answer.stage == platform::EngineAnswer::Stage::NotConnected) {
    return {JobsCount::Kind::Unreachable, 0};
  }
  // The engine took the connection: from here on a failure means "no valid count", not "no jobs".
  if (answer.stage == platform::EngineAnswer::Stage::NotSent)
    return {JobsCount::Kind::Unreadable, 0};
  JobsCount count = parse_jobs_answer(answer.data);
  if (!answer.closed && count.kind != JobsCount::Kind::Count) {
    log::warn(log::kSidecar, "Running-count answer incomplete ({})", answer.error);
  }
  return count;
}

}  // namespace norvu_lib::sidecar
