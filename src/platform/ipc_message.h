#pragma once
// The decision on a page's IPC message, apart from how a web engine hands it over: which checks
// run in which order and which error a refused message gets. The backend only reads the message's
// fields when asked, so that a frame that may call nothing costs no copying of what it sent,
// however much it sends.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvu_lib::platform {

// The message as the page's isolated script sent it: the frame's origin, the command's name,
// whether a name was given, and the arguments' JSON text.
class IpcMessage {
 public:
  virtual ~IpcMessage() = default;
  // The calling frame's origin; none when the message has none, or it is no string.
  virtual std::optional<std::string> origin() = 0;
  // The command's name (JSON text when the page gave no string); none as origin().
  virtual std::optional<std::string> command() = 0;
  // Whether the page gave the command as a string.
  virtual bool named() = 0;
  // The length of the body in UTF-16 units; none when it is missing or no string.
  virtual std::optional<double> body_units() = 0;
  // The body's text; read only once its length is known to be within the limit.
  virtual std::string body() = 0;
};

struct IpcPolicy {
  // The permission check: window label, calling frame's origin, command.
  std::function<bool(std::string_view label, std::string_view origin, std::string_view command)>
      acl;
  // The error text of a refused call; none: "Command <name> not allowed".
  std::function<std::string(std::string_view command)> acl_refusal;
  // The largest body taken, in bytes.
  std::size_t max_body_bytes = 0;
};

// A call the page may make, or the error text the page gets instead.
struct IpcDecision {
  std::optional<std::string> refusal;
  std::string origin;
  std::string command;
  std::string body;
};

// The origin first: without one the message is no call at all. Then the permission check on the
// window, the origin and the name ("null" when none was given), before anything else is read; a
// permitted frame must have named its command and sent a body within the limit.
IpcDecision decide_ipc_message(IpcMessage& message, std::string_view label,
                               const IpcPolicy& policy);

}  // namespace norvu_lib::platform
