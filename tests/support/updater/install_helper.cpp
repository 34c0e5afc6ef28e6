// The program side of an update install, in a process of its own since a successful install ends
// the process: builds an updater, takes an offered update from a manifest, and installs the given
// package with it. Holds a descriptor without close-on-exec, as a careless library would, so the
// test can see that the installer gets none of ours.
//
//   norvu_install_helper <staging root> <package> <pubkey base64> <signature base64>
//
// Prints "before-exit" when the launcher's last step runs; exits 3 with the error on stderr when
// the install returns.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/http.h"
#include "platform/installer.h"
#include "platform/posix/os_services.h"
#include "update/updater.h"

extern char** environ;

using namespace norvu_lib;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <staging root> <package> <pubkey> <signature>\n", argv[0]);
    return 2;
  }
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  if (leaked < 0) return 2;

  update::UpdaterConfig config;
  config.settings = {{"endpoints", {"https://127.0.0.1/update.json"}}, {"pubkey", argv[3]}};
  config.name = "norvu";
  config.version = "2.2.5403";
  config.http = platform::make_http_client();
  const platform::OsServices os = platform::posix::process_services(environ);
  config.installer = platform::make_installer_launcher(argv[1], *os.spawn, [] {
    std::fputs("before-exit\n", stdout);
    std::fflush(stdout);
  });
  auto updater = update::UpdaterBuilder(config).build();
  if (!updater) {
    std::fprintf(stderr, "%s\n", updater.error().c_str());
    return 2;
  }
  const Json manifest = {
      {"version", "2.2.5404"},
      {"platforms",
       {{update::platform_key(), {{"url", "https://127.0.0.1/p"}, {"signature", argv[4]}}}}}};
  auto offered = updater->read_manifest(manifest.dump());
  if (!offered || !*offered) {
    std::fprintf(stderr, "no update offered: %s\n", offered ? "none" : offered.error().c_str());
    return 2;
  }
  const Error err = (*offered)->install(argv[2]);
  std::fprintf(stderr, "%s\n", err.message.c_str());
  return 3;
}
