#pragma once
// What the web-view shell asks the program: the permission check in front of every call, the
// commands and page services behind it, the link and page-service policy, the window events and
// which windows' sizes are remembered. The program and the in-process shell tests both take them
// from here, so that the tests run the program's wiring.

#include <cstdint>

#include "app/app.h"
#include "config/names.h"
#include "page_services/page_services.h"
#include "platform/gtk/gtk_shell.h"

namespace norvu_lib {

// services: the page services ("<group>.<operation>" names); none: such names are unknown.
// engine_port: the port the engine's origin is checked against.
platform::gtk::Handlers make_shell_handlers(App& app, page_services::PageServices* services,
                                            uint16_t engine_port = names::kEnginePort);

}  // namespace norvu_lib
