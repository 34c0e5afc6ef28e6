// The application's facts and its events, and the events that pages send each other.

#include <fmt/format.h>

#include <array>

#include "config/context.h"
#include "config/names.h"
#include "page_services/internal.h"

namespace norvu_lib::page_services {

namespace {

// The events the program itself sends to its pages.
constexpr std::array<std::string_view, 9> kAppEvents{
    names::kSidecarReady,     names::kSidecarFailed,  names::kResourcesExtracting,
    names::kResourceProgress, names::kResourcesReady, names::kOpenInMain,
    names::kDeepLink,         names::kUpdateState,    names::kUpdateApplying};

// Accepts 1 to 256 bytes, each an ASCII letter, digit or one of - / : _; for example "a:b/c-1"
// passes, "a b" fails at the space, and an empty name fails at once.
bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A missing or non-string "event" keeps arg_string's own error; only a badly formed name gets the
// invalid-args message from bad_arg.
Result<std::string> event_name(const Call& call) {
  auto name = arg_string(call.name, call.args, "event");
  if (!name) return make_error(name.error());
  if (!valid_event_name(*name)) {
    return bad_arg(call, "event",
                   "an event name is 1 to 256 letters, digits and the characters -/:_");
  }
  return name;
}

// Narrows event_name to the nine names in kAppEvents by exact comparison, so a well-formed name
// such as "custom" is refused with its own text in the message.
Result<std::string> app_event_name(const Call& call) {
  auto name = event_name(call);
  if (!name) return make_error(name.error());
  for (std::string_view known : kAppEvents) {
    if (known == *name) return name;
  }
  return bad_arg(call, "event", fmt::format("{} is not an event of the application", *name));
}

// An absent payload is null.
Json payload_of(const Call& call) {
  // A "payload" key that is present is copied even when its value is JSON null; arguments that are
  // not an object give null.
  if (call.args.is_object()) {
    auto it = call.args.find("payload");
    if (it != call.args.end()) return Json(*it);
  }
  return Json(nullptr);
}

// Sends only to the main and gallery windows, skipping any that do not exist, and answers null
// even when every send failed.
Result<Json> emit(Call& call) {
  NORVU_PS_ARG(name, event_name(call));
  const Json payload = payload_of(call);
  auto& shell = call.app().shell();
  for (std::string_view label : {names::kMainWindow, names::kGalleryWindow}) {
    if (!shell.window_exists(label)) continue;
    // A window closing meanwhile is no failure of the others.
    (void)shell.emit_to(label, *name, payload);
  }
  return Json(nullptr);
}

// The target is decoded before the event name, so a call missing both reports the target; unlike
// emit, a failed send is returned to the page.
Result<Json> emit_to(Call& call) {
  NORVU_PS_ARG(target, arg_string(call.name, call.args, "target"));
  NORVU_PS_ARG(name, event_name(call));
  Status sent = call.app().shell().emit_to(*target, *name, payload_of(call));
  if (!sent) return make_error(sent.error());
  return Json(nullptr);
}

}  // namespace

// Rows are appended in this order; the dispatcher picks the first row with a matching name.
void add_app_event_operations(std::vector<Operation>& out) {
  const Operation rows[] = {
      {"app.getName", Runs::Main,
       [](Call& c) -> Result<Json> { return Json(c.app().context().product_name); }},
      {"app.getVersion", Runs::Main,
       [](Call& c) -> Result<Json> { return Json(c.app().context().version); }},
      {"app.getIdentifier", Runs::Main,
       [](Call& c) -> Result<Json> { return Json(c.app().context().identifier); }},
      {"app.getShellVersion", Runs::Main,
       [](Call& c) -> Result<Json> { return Json(c.state.options.shell_version); }},
      {"app.getBundleType", Runs::Task,
       [](Call& c) -> Result<Json> {
         auto& s = c.state;
         // Runs on a task thread; call_once makes concurrent callers wait for one computation, and
         // "bin" is stored when no bundle_type function was given.
         std::call_once(s.bundle_once, [&s] {
           s.bundle_type = s.options.bundle_type ? s.options.bundle_type() : "bin";
         });
         return Json(s.bundle_type);
       }},
      {"app.supportsMultipleWindows", Runs::Main, [](Call&) -> Result<Json> { return Json(true); }},
      // Listening happens in the page; the program checks the name the page will wait for.
      {"app.onEvent", Runs::Main,
       [](Call& c) -> Result<Json> {
         // Only checks the name; nothing is registered, and onEvent and offEvent answer the same
         // way.
         NORVU_PS_ARG(name, app_event_name(c));
         return Json(nullptr);
       }},
      {"app.offEvent", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(name, app_event_name(c));
         return Json(nullptr);
       }},
      {"event.emit", Runs::Main, emit},
      {"event.emitTo", Runs::Main, emit_to},
      {"event.listen", Runs::Main,
       [](Call& c) -> Result<Json> {
         // Any well-formed name is accepted here, not only the application's own events.
         NORVU_PS_ARG(name, event_name(c));
         return Json(nullptr);
       }},
      {"event.unlisten", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(name, event_name(c));
         return Json(nullptr);
       }},
  };
  out.insert(out.end(), std::begin(rows), std::end(rows));
}

}  // namespace norvu_lib::page_services
