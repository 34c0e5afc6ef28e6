/*
 * Makes one GET to a local port through Net and records in an EngineAnswer how far it got. A
 * failed connect leaves stage at NotConnected, and a failed write sets NotSent. Once the request
 * is out, stage is Answered, and the body is read either once or until the peer closes, both
 * within the caller's limits.
 */
#include "platform/engine_get.h"

#include <fmt/format.h>

namespace norvu_lib::platform {

EngineAnswer engine_get(Net& net, uint16_t port, std::string_view path,
                        const EngineGetLimits& limits) {
  EngineAnswer answer;
  auto conn = net.connect(port, limits.connect, limits.deadline);
  if (!conn) {
    answer.error = conn.error();
    return answer;
  }
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n\r\n", path, port);
  if (auto sent = (*conn)->write_all(request); !sent) {
    answer.stage = EngineAnswer::Stage::NotSent;
    answer.error = sent.error();
    return answer;
  }
  answer.stage = EngineAnswer::Stage::Answered;
  // With first_read_only only one read is made, so closed stays false even if the engine has
  // closed.
  if (limits.first_read_only) {
    auto first = (*conn)->read_once(limits.max_bytes, limits.read);
    if (first) {
      answer.data = std::move(*first);
    } else {
      answer.error = first.error();
    }
  } else {
    auto all = (*conn)->read_to_end(limits.read, limits.max_bytes);
    answer.data = std::move(all.data);
    answer.closed = all.closed;
    answer.error = std::move(all.error);
  }
  // Set by size alone, so an answer of exactly max_bytes that the engine then closed is still
  // marked capped; with the default, a 65536-byte answer is capped.
  answer.capped = answer.data.size() >= limits.max_bytes;
  return answer;
}

}  // namespace norvu_lib::platform
