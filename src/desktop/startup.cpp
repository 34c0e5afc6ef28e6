// The setup step: everything the shell starts once the event loop is ready, in a fixed order.
#include "desktop/startup.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/fatal.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/context.h"
#include "config/names.h"
#include "desktop/autostart.h"
#include "desktop/deep_links.h"
#include "desktop/main_window.h"
#include "desktop/tray.h"
#include "desktop/watchdog.h"
#include "engine/sidecar.h"
#include "engine/supervisor.h"
#include "platform/os.h"
#include "tool_env/tool_env.h"
#include "tool_packages/provision.h"
#include "update/manager.h"
#include "workspace/workspace.h"

namespace norvu_lib {

log::Options program_log_options(platform::Paths& paths) {
  log::Options options;
  if (auto state = paths.state_dir()) {
    options.file = *state / std::string(config::kIdentifier) / "logs" / "norvu.log";
  }
  options.threshold = log::Level::Info;
  return options;
}

bool window_state_filter(std::string_view label) {
  return label.rfind(names::kAppWindowPrefix, 0) != 0;
}

std::string setup_failure_message(std::string_view error) {
  return fmt::format("Failed to setup app: error encountered during setup hook: {}", error);
}

void end_after_setup_error(App& app, const std::string& error,
                           std::function<void(const std::string&)> end) {
  log::error(log::kLib, "{}", setup_failure_message(error));
  platform::MessageDialog dialog;
  dialog.title = app.context().product_name;
  dialog.message = fmt::format("{} cannot start.\n\n{}", app.context().product_name, error);
  dialog.kind = platform::MessageDialog::Kind::Error;
  if (!end) end = [](const std::string& text) { fatal(setup_failure_message(text)); };
  app.dialogs().message(dialog, [end = std::move(end), error] { end(error); });
}

Status setup_app(App& app) {
  const bool autostart = is_autostart_launch(app.args());
  log::info(log::kLib, "norvu Desktop starting... (autostart={})", autostart);

  app.watchdog().start(app);
  // The first start writes and syncs the autostart entry: not on the main loop, which meanwhile
  // serves the splash page's first load.
  app.threads().start_detached([&app] { autostart_default_on(app); });

  // Before the first show of a launch that runs the start-up update step: the step owns the
  // update checks' guard, so the first on-show check cannot run beside it.
  if (!autostart) app.updates().hold_checks_for_startup();
  if (!autostart && !find_app_link_arg(app.args())) show_main_window(app);

  if (auto tray = build_tray(app); !tray) return make_error(tray.error());

  // The listener goes in before the launch link is handed over, so no link falls between them.
  auto& deep_links = app.deep_links();
  deep_links.on_new_url([&app](const Json& payload) { on_deep_link_event(app, payload); });
  if (auto urls = deep_links.launch_urls(); urls && !urls->empty()) handle_deep_links(app, *urls);
  // The registration may run xdg-mime, a shell script of several processes that takes tens of
  // milliseconds, more on a busy machine: on a thread of its own, once the splash page has loaded.
  app.shell().after_first_load(names::kMainWindow, config::kSplashLoadWait, [&app, &deep_links] {
    app.threads().start_detached([&deep_links] {
      if (auto reg = deep_links.register_schemes(); !reg) {
        log::warn(log::kLib, "deep link register failed: {}", reg.error());
      }
    });
  });

  auto workspace = workspace::workspace_path_for_start(*app.os().paths, *app.os().clock);
  if (!workspace) return make_error(workspace.error());
  log::info(log::kLib, "Workspace: {}", *workspace);
  app.state().workspace_path.set(*workspace);

  app.packages().provision_tool_packages(app);

  if (auto env = tool_env::setup_shell_env(*app.os().env, *app.os().paths, *workspace); !env)
    return make_error(env.error());

  if (autostart) {
    // An autostart launch never waits for, nor installs, an update before the engine is up.
    app.engine().spawn_engine_start(app, *workspace);
  } else {
    // The start-up update step reports to the splash page and then starts the engine, whose start
    // would share the processor with that page's first load: it begins once the page has loaded.
    app.shell().after_first_load(
        names::kMainWindow, config::kSplashLoadWait, [&app, ws = *workspace] {
          app.threads().start_detached(
              [&app, ws]() mutable { app.updates().startup_update_task(app, std::move(ws)); });
        });
  }

  app.updates().spawn_update_check_loop(app);

  if (auto devtools = app.os().env->get("NORVU_DEVTOOLS");
      devtools && valid_utf8(*devtools) && app.shell().window_exists(names::kMainWindow)) {
    (void)app.shell().open_devtools(names::kMainWindow);
  }
  return {};
}

}  // namespace norvu_lib
