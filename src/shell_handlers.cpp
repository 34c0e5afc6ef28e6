/*
 * Builds the handler set the GTK shell calls. The permission, link and page-service checks forward
 * to config, with engine_port captured by value. Commands with a dot go to the page services and
 * all others go to invoke_handler. Window events reach on_window_event first, and a destroyed
 * window is then reported to the services. The lambdas hold app by reference and services as a raw
 * pointer, so both must outlive the returned Handlers.
 */
#include "shell_handlers.h"

#include "commands/dispatcher.h"
#include "config/permissions.h"
#include "desktop/main_window.h"
#include "desktop/startup.h"

namespace norvu_lib {

platform::gtk::Handlers make_shell_handlers(App& app, page_services::PageServices* services,
                                            uint16_t engine_port) {
  platform::gtk::Handlers h;
  h.acl = [engine_port](std::string_view label, std::string_view origin, std::string_view command) {
    return config::acl_allows(label, origin, command, engine_port);
  };
  h.acl_refusal = [](std::string_view command) { return config::acl_refusal(command); };
  h.link_allowed = [](std::string_view url) { return config::link_allowed(url); };
  h.page_service = [engine_port](std::string_view label, std::string_view url,
                                 platform::PageService service) {
    return config::page_service_allowed(label, url, service, engine_port);
  };
  h.commands = [&app, services](const platform::PageCaller& caller, const std::string& command,
                                const InputJson& args_json, platform::gtk::CommandReply reply,
                                const ArgKeyOrder& key_order) {
    // The shell's services are "<group>.<operation>"; no command has a dot.
    if (command.find('.') != std::string::npos) {
      // With no services, a dotted name returns false instead of falling through, so "fs.read" is
      // never run as a command.
      return services != nullptr && services->invoke(caller, command, args_json, std::move(reply));
    }
    return invoke_handler(app, command, args_json, std::move(reply), key_order);
  };
  h.window_events = [&app, services](std::string_view label, platform::WindowEvent& event) {
    on_window_event(app, label, event);
    // The program's own handling runs first; only after it do the services drop the destroyed
    // window's label.
    if (services != nullptr && event.kind == platform::WindowEventKind::Destroyed) {
      services->window_closed(label);
    }
  };
  h.window_state_filter = [](std::string_view label) { return window_state_filter(label); };
  return h;
}

}  // namespace norvu_lib
