// Raw exchanges with the engine. Each one is a fresh connection to 127.0.0.1 with its own
// time-outs and an overall deadline, so a peer that accepts and then stalls or trickles can hold
// the caller (often the main thread) only for a bounded time.
#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"
#include "engine/supervisor.h"

namespace norvu_lib::sidecar {

using std::chrono::milliseconds;

namespace {

std::string get_request(std::string_view path, uint16_t port) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n\r\n", path,
                     port);
}

constexpr milliseconds kProbeConnect{300};
constexpr milliseconds kProbeRead{3000};
constexpr milliseconds kShutdownConnect{500};
constexpr milliseconds kShutdownRead{1000};
constexpr milliseconds kJobsConnect{500};
constexpr milliseconds kJobsRead{2000};
// Connect plus one full read: enough for an engine that answers, bounded for one that trickles.
constexpr milliseconds kJobsDeadline{3000};
constexpr std::size_t kJobsCap = 64 * 1024;

}  // namespace

bool probe_engine_http(platform::Net& net, uint16_t port, std::string_view path) {
  auto conn = net.connect(port, kProbeConnect, kProbeConnect + kProbeRead + milliseconds(500));
  if (!conn) return false;
  if (!(*conn)->write_all(get_request(path, port))) return false;
  auto head = (*conn)->read_once(16, kProbeRead);
  if (!head || head->size() < 12) return false;
  std::string text = lossy_utf8(*head);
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
  if (auto second = net_.connect(port(), kShutdownConnect,
                                 kShutdownConnect + kShutdownRead + milliseconds(500))) {
    (void)(*second)->write_all(get_request("/api/v2/system/shutdown", port()));
    (void)(*second)->read_once(256, kShutdownRead);
  }
  log::info(log::kSidecar, "Shutdown request sent, waiting for process exit");
}

JobsCount Supervisor::running_jobs_count() {
  auto conn = net_.connect(port(), kJobsConnect, kJobsDeadline);
  if (!conn) return {JobsCount::Kind::Unreachable, 0};
  // The engine took the connection: from here on a failure means "no valid count", not "no jobs".
  if (!(*conn)->write_all(get_request("/api/v2/system/jobs/running-count", port()))) {
    return {JobsCount::Kind::Unreadable, 0};
  }
  // An engine may keep the connection open after a complete answer: reading ends when the peer
  // closes, a read times out or the cap is reached, and what came until then is the answer.
  auto answer = (*conn)->read_to_end(kJobsRead, kJobsCap);
  JobsCount count = parse_jobs_answer(answer.data);
  if (!answer.closed && count.kind != JobsCount::Kind::Count) {
    log::warn(log::kSidecar, "Running-count answer incomplete ({})", answer.error);
  }
  return count;
}

}  // namespace norvu_lib::sidecar
