/*
 * Applies an IpcPolicy to one IpcMessage in a fixed order: origin, permission check, command name,
 * body length, then body text. Each failed step returns a decision holding only the refusal text.
 */
#include "platform/ipc_message.h"

#include <fmt/format.h>

#include <algorithm>

namespace norvu_lib::platform {

namespace {

IpcDecision refused(std::string text) {
  IpcDecision d;
  d.refusal = std::move(text);
  return d;
}

}  // namespace

IpcDecision decide_ipc_message(IpcMessage& message, std::string_view label,
                               const IpcPolicy& policy) {
  std::optional<std::string> origin = message.origin();
  if (!origin) return refused("invalid IPC message: expected a command name");
  std::string command = message.command().value_or("null");
  // An empty acl refuses every message.
  if (!policy.acl || !policy.acl(label, *origin, command)) {
    return refused(policy.acl_refusal ? policy.acl_refusal(command)
                                      : fmt::format("Command {} not allowed", command));
  }
  if (!message.named()) return refused("invalid IPC message: expected a command name");

  const std::optional<double> units = message.body_units();
  if (!units) return refused("invalid IPC message: no arguments");
  // A string's length counts UTF-16 units, each at least one byte of UTF-8: one past the limit is
  // refused before it is copied out.
  const auto limit = static_cast<double>(policy.max_body_bytes);
  std::string body;
  // With a limit of 100: 101 units are refused without reading the body. 100 units are read, and
  // if they encode to 150 bytes the size test refuses them and reports 150.
  if (*units <= limit) body = message.body();
  if (*units > limit || body.size() > policy.max_body_bytes) {
    return refused(fmt::format(
        "invalid IPC message: {} bytes or more, more than the limit of {} bytes",
        std::max(body.size(), static_cast<std::size_t>(*units)), policy.max_body_bytes));
  }
  // Only here is refusal left empty, which marks a permitted call.
  IpcDecision d;
  d.origin = std::move(*origin);
  d.command = std::move(command);
  d.body = std::move(body);
  return d;
}

}  // namespace norvu_lib::platform
