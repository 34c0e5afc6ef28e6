/*
 * Checks first start in an empty temporary home. get_workspace_path creates the
 * Documents/norvu-workspace tree and a config file stamped from a fake clock, and
 * autostart_default_on writes an XDG autostart entry through the real XdgAutostart service.
 * FirstStart wires the fake shell in as shell, dialogs and opener and hands them to an App. A
 * marker file under .norvu/data keeps the default from adding the entry, switching on removes that
 * marker, and an entry for another path is rewritten.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/autostart.h"
#include "platform/os.h"
#include "platform/xdg/autostart_xdg.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "support/temp_home.h"
#include "workspace/workspace.h"
#include "workspace/workspace_detail.h"

namespace {

namespace fs = std::filesystem;

using norvu_test::read_file;

// An empty home with the XDG variables inside it; the autostart service is the real one.
struct FirstStart {
  // Declared before autostart, which is built from temp's paths; members are initialized in
  // declaration order.
  norvu_test::TemporaryHome temp{"norvu-first"};
  norvu_test::FakeShell shell;
  // The program path holds a space, so the Exec line must quote it.
  norvu_lib::platform::posix::XdgAutostart autostart{
      *temp.services().paths, "/opt/norvu app/norvu", {"--autostart"}, "norvu"};
  norvu_lib::AppState state;
  norvu_lib::config::AppContext context = norvu_lib::config::build_app_context();
  norvu_test::FakeSubsystems fakes;
  std::unique_ptr<norvu_lib::App> app;

  // The clock is set here before any test runs; get_workspace_path reads it for created_at.
  FirstStart() {
    clock.unix_base = 1772357415;
    norvu_lib::Services s;
    s.shell = &shell;
    s.dialogs = &shell;
    s.autostart = &autostart;
    s.opener = &shell;
    app =
        std::make_unique<norvu_lib::App>(s, fakes.subsystems(), norvu_test::real_os(), state,
                                         context, std::vector<std::string>{"/opt/norvu app/norvu"});
  }
  // What the workspace configuration is stamped with.
  norvu_test::FakeClock clock;
  fs::path home() const { return temp.home(); }
  fs::path entry() const { return home() / ".config" / "autostart" / "norvu.desktop"; }
};

TEST(FirstStart, EmptyHomeGetsWorkspaceConfigAndAutostartEntry) {
  FirstStart s;
  norvu_lib::autostart_default_on(*s.app);
  auto path = norvu_lib::workspace::get_workspace_path(*s.temp.services().paths, s.clock);
  ASSERT_TRUE(path.ok()) << path.error();

  const fs::path ws = s.home() / "Documents" / "norvu-workspace";
  EXPECT_EQ(*path, ws.string());
  for (const char* sub : {"sessions", "works", "attachments", ".norvu/logs", ".norvu/cache"}) {
    EXPECT_TRUE(fs::is_directory(ws / sub)) << sub;
  }
  // Exactly this text: two-space indent, no trailing newline, created_at from the fake clock and
  // the program's version.
  EXPECT_EQ(read_file(s.home() / ".config" / "norvu" / ".norvu-config.json"),
            "{\n  \"workspace_path\": \"" + ws.string() +
                "\",\n  \"created_at\": \"2026-03-01T09:30:15+00:00\",\n  \"version\": "
                "\"2.2.5403\"\n}");
  EXPECT_NE(read_file(s.entry()).find("\nExec=\"/opt/norvu app/norvu\" --autostart\n"),
            std::string::npos);
  EXPECT_TRUE(norvu_lib::autostart_get(*s.app));

  // The user switches it off: the entry goes, the marker stays, the next start leaves it off.
  auto off = norvu_lib::autostart_set(*s.app, false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
  EXPECT_FALSE(fs::exists(s.entry()));
  EXPECT_EQ(read_file(s.home() / ".norvu" / "data" / "autostart-off"), "off");
  norvu_lib::autostart_default_on(*s.app);
  EXPECT_FALSE(fs::exists(s.entry()));

  auto on = norvu_lib::autostart_set(*s.app, true);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
  EXPECT_TRUE(fs::exists(s.entry()));
  EXPECT_FALSE(fs::exists(s.home() / ".norvu" / "data" / "autostart-off"));
}

// A marker plus an entry written by hand: the default leaves the entry byte for byte, even though
// its Exec points elsewhere.
TEST(FirstStart, MarkerLeavesAHandMadeEntryUntouched) {
  FirstStart s;
  fs::create_directories(s.home() / ".norvu" / "data");
  std::ofstream(s.home() / ".norvu" / "data" / "autostart-off") << "off";
  fs::create_directories(s.entry().parent_path());
  const std::string mine = "[Desktop Entry]\nExec=/somewhere/else\nHidden=true\n";
  std::ofstream(s.entry()) << mine;
  norvu_lib::autostart_default_on(*s.app);
  EXPECT_EQ(read_file(s.entry()), mine);
}

// No marker and an Exec for another path: the default rewrites the entry to this copy.
TEST(FirstStart, AnEntryForAnotherCopyIsRepairedByTheDefault) {
  FirstStart s;
  fs::create_directories(s.entry().parent_path());
  std::ofstream(s.entry()) << "[Desktop Entry]\nType=Application\nExec=/old/norvu --autostart\n";
  norvu_lib::autostart_default_on(*s.app);
  EXPECT_NE(read_file(s.entry()).find("Exec=\"/opt/norvu app/norvu\" --autostart"),
            std::string::npos);
}

}  // namespace
