// Process entry: the HTTP helper or the elevated helper may claim the process; otherwise the
// desktop shell is built and runs until the process ends.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/app_state.h"
#include "build_seams.h"
#include "common/fatal.h"
#include "common/log.h"
#include "config/context.h"
#include "desktop/deep_links.h"
#include "desktop/main_window.h"
#include "desktop/startup.h"
#include "desktop/watchdog.h"
#include "elevated/elevated.h"
#include "elevated/routes.h"
#include "engine/supervisor.h"
#include "page_services/page_services.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/http.h"
#include "platform/installer.h"
#include "platform/os.h"
#include "platform/posix/install_kind.h"
#include "platform/posix/os_services.h"
#include "platform/posix/single_instance.h"
#include "platform/xdg/autostart_xdg.h"
#include "platform/xdg/deep_link_service.h"
#include "platform/xdg/shortcuts_xdg.h"
#include "shell_handlers.h"
#include "tool_packages/provision.h"
#include "update/manager.h"

extern char** environ;

namespace {

using namespace norvu_lib;
namespace posix = norvu_lib::platform::posix;

std::string current_dir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

int build_and_run(const platform::OsServices& os, int argc, char** argv,
                  const std::vector<std::string>& args, const BuildSeams& seams,
                  resources::Provisioner& packages, sidecar::Supervisor& engine) {
  const std::string exe =
      os.paths->own_executable().value_or(args.empty() ? "norvu" : args[0]).string();

  // 1. Single instance: a later launch hands its arguments over and ends before anything else
  //    (log file, windows, state) is touched.
  //    Without the lock this copy cannot know whether another one runs, and a second copy's port
  //    clean-up would end the first one's engine: no private place for it, no start.
  std::optional<posix::SingleInstance> instance;
  auto dir = posix::SingleInstance::default_dir(*os.env, *os.paths, config::kIdentifier);
  if (!dir) {
    fatal(
        "error while running norvu Desktop: no private folder for the single-instance lock (no "
        "usable XDG_RUNTIME_DIR and no home folder); not starting, so that a running copy's "
        "engine is left alone");
  }
  instance.emplace(*dir);
  auto role = instance->acquire(args, current_dir());
  if (!role) {
    fatal("error while running norvu Desktop: the single-instance lock cannot be had: " +
          role.error() + "; not starting, so that a running copy's engine is left alone");
  }
  if (*role == posix::SingleInstance::Role::Secondary) return 0;
  if (*role == posix::SingleInstance::Role::Unanswered) {
    // Two copies would fight over the engine's port; the running one is stuck, and its watchdog
    // ends it.
    fatal("error while running norvu Desktop: another copy is running but does not answer: " +
          instance->detail());
  }

  // 2. Deep links.
  posix::DeepLinkService deep_links(
      os, exe, args, std::string(config::kDeepLinkScheme), std::string(config::kProductName),
      [](const std::vector<std::string>& a) { return launch_link(a, config::kDeepLinkScheme); });

  // 3. Logging.
  log::init(program_log_options(*os.paths));

  // 4-6, 8 and 10 (dialogs, clipboard, notifications, link opener, window-state memory) are the
  // GTK shell's.
  if (!platform::gtk::GtkShell::init(&argc, &argv)) {
    fatal("error while running norvu Desktop: cannot open the display");
  }

  // 7. Autostart.
  posix::XdgAutostart autostart(*os.paths, exe, {"--autostart"}, std::string(config::kProductName));
  posix::XdgShortcuts shortcuts(*os.paths);

  AppState state;

  config::AppContext context = config::spawn_context_thread();
  context.watchdog_interval = seams.watchdog_interval;

  // 9. The update manager with the updater service (the HTTP client and the installer start),
  //    built before any thread of ours runs. Installers are staged in private folders below the
  //    local data folder.
  platform::HttpClientOptions http_options;
  if (seams.updates) seams.updates(context, http_options);
  std::optional<std::filesystem::path> staging = os.paths->local_app_data_dir();
  if (staging) {
    *staging /= context.identifier;
  } else {
    staging = os.paths->user_temp_dir();
  }
  update::Deps update_deps = update::default_deps();
  // Through a helper process: libcurl's TLS stack never enters this long-lived process.
  update_deps.http = platform::make_helper_http_client(
      {.program = "/proc/self/exe", .spawner = os.spawn, .env = os.env, .http = http_options});
  if (staging) {
    update_deps.installer =
        platform::make_installer_launcher(*staging, *os.spawn, [] { log::flush(); });
  }
  update::Manager updates(std::move(update_deps));

  platform::gtk::Options options;
  options.product_name = context.product_name;
  options.identifier = context.identifier;
  options.default_icon = context.default_icon;
  if (auto dir = website_data_dir(*os.paths)) options.website_data_dir = *dir;
  options.asset_scheme = std::string(config::kAssetScheme);
  options.asset_host = std::string(config::kAssetHost);
  options.load_asset = [&context](std::string_view path) { return context.assets.load(path); };
  options.main_window = context.main_window;
  options.failure_text = [](std::string_view error) {
    return fmt::format("Failed to setup app: {}", error);
  };
  options.window_report = seams.window_report;
  // The same file whose absence makes the main window's first show a fresh one.
  if (auto file = window_state_file(*os.paths)) options.window_state_file = *file;
  platform::gtk::GtkShell shell(std::move(options));

  Services services;
  services.shell = &shell;
  services.dialogs = &shell;
  services.clipboard = &shell;
  services.notifications = &shell;
  services.tray = &shell;
  services.autostart = &autostart;
  services.opener = &shell;
  services.deep_links = &deep_links;
  services.shortcuts = &shortcuts;
  MainThreadWatchdog watchdog;
  ProgramDesktopCalls desktop;
  App app(services, {engine, updates, packages, watchdog, platform::detached_threads(), desktop},
          os, state, context, args);
  page_services::PageServices page_services(
      app, {&shell, &shell, &shell, &shell, &shell, &shell},
      {platform::gtk::web_engine_version(),
       [exe, package = context.package.name] { return posix::bundle_type(exe, package); }});
  shell.set_handlers(make_shell_handlers(app, &page_services));

  if (instance) {
    auto listening = instance->listen([&app](posix::SecondLaunch launch) {
      app.shell().post([&app, launch = std::move(launch)] {
        app.deep_links().handle_args(launch.args);
        on_second_instance(app, launch.args, launch.cwd);
      });
    });
    if (!listening) {
      log::warn(log::kLib, "later launches cannot reach this copy: {}", listening.error());
    }
  }

  const int code = shell.run([&app, &seams]() -> Status {
    // A setup error still ends the process, once the user has read why.
    if (auto status = setup_app(app); !status) end_after_setup_error(app, status.error());
    if (seams.block_main_thread) {
      (void)app.shell().post([] {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      });
    }
    return {};
  });
  // The process ends here, before the shell, the state and the application handle go out of
  // scope: worker threads (engine monitor, command tasks, the quit question's thread, the
  // hand-over listener) still hold references to them and may use them at any moment.
  log::flush();
  ::_exit(code);
}

// Builds the application and runs its event loop; ends only with the process.
[[noreturn]] void run(const platform::OsServices& os, int argc, char** argv,
                      const std::vector<std::string>& args, const BuildSeams& seams,
                      resources::Provisioner& packages, sidecar::Supervisor& engine) {
  int code = 1;
  try {
    code = build_and_run(os, argc, argv, args, seams, packages, engine);
  } catch (const std::exception& e) {
    fatal(std::string("error while running norvu Desktop: ") + e.what());
  }
  log::flush();
  // Worker threads (engine monitor, update checks) may still run: no static destructors under them.
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The update client's helper: one exchange, and nothing of the program set up around it.
  if (argc == 2 && argv[1] == platform::kHttpHelperSwitch) ::_exit(platform::serve_http_helper());
  // Before any thread starts: the environment is captured once and never written back.
  const platform::OsServices os = platform::posix::process_services(environ);
  (void)platform::checked(os);
  (void)os.paths->profile_dir();
  const BuildSeams seams = build_seams(*os.env);
  sidecar::SupervisorConfig engine_config;
  if (seams.engine_timings) engine_config.timings = *seams.engine_timings;
  // The provisioner's own question, asked over the same folder service it uses.
  engine_config.needs_elevation = [paths = os.paths] {
    return resources::provisioning_needs_elevation(*paths);
  };
  // Never destroyed: its threads run until the process ends.
  sidecar::Supervisor& engine = *new sidecar::Supervisor(os, std::move(engine_config));

  resources::ProvisionConfig packages_config;
  packages_config.source = seams.package_source;
  packages_config.engine_launched = [&engine] { return engine.engine_launched(); };
  packages_config.helper_downloading_resources = [&engine] {
    return engine.helper_downloading_resources();
  };
  // Lives as long as the process (main never returns): its threads run until the end.
  resources::Provisioner packages(os, std::move(packages_config));

  std::vector<std::string> args(argv, argv + argc);
  auto outcome = elevated::elevated_entry({os, engine, packages}, args);
  if (outcome.handled) {
    log::flush();
    ::_exit(outcome.exit_code);
  }
  elevated::ElevatedRoutes routes(*os.paths, *os.env);
  engine.set_routes(&routes);
  run(os, argc, argv, args, seams, packages, engine);
}
