/*
 * Checks that the autostart helper writes a desktop entry under the config home's autostart
 * folder. The entry's Exec line must quote the program path and its switch so that unescaping and
 * parsing give both back exactly. is_enabled must count only an entry that starts this very
 * program with that switch. Each case gets a fresh ConfigHome, and the tests enable the entry,
 * rewrite the file by hand, query it and then disable it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/xdg/autostart_xdg.h"
#include "platform/xdg/desktop_entry.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace entry = norvu_lib::platform::posix::desktop_entry;
using norvu_lib::platform::posix::XdgAutostart;

// Each instance owns its own temporary home, so table rows never see one another's entry file;
// entry() is the path enable() writes to and disable() removes.
struct ConfigHome {
  norvu_test::TemporaryHome home{"norvu-xdg"};
  const fs::path root = home.root();
  fs::path entry() const { return home.config() / "autostart" / "norvu.desktop"; }
  std::string entry_text() const { return norvu_test::read_file(entry()); }
  // Returns the raw, still escaped text after the first line that begins with "Exec=", whatever
  // group it sits in, or empty when there is none; "Exec=/opt/x --autostart" gives "/opt/x
  // --autostart".
  std::string exec_line() const {
    std::istringstream in(entry_text());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    }
    return {};
  }
};

TEST(XdgAutostart, ExecQuotingTable) {
  struct Row {
    std::string exe;
    std::string exec;
  };
  const Row rows[] = {
      {"/opt/norvu/norvu", "/opt/norvu/norvu --autostart"},
      {"/home/ann/My Apps/norvu", "\"/home/ann/My Apps/norvu\" --autostart"},
      // A program path holding '%' starts through env: GLib finds env, never "100%%".
      {"/opt/100%/norvu", "/usr/bin/env /opt/100%%/norvu --autostart"},
      {"/home/ann/50% off/norvu", "/usr/bin/env \"/home/ann/50%% off/norvu\" --autostart"},
      {"/opt/a\"b$c`d/norvu", "\"/opt/a\\\\\"b\\\\$c\\\\`d/norvu\" --autostart"},
      {"/opt/back\\slash/norvu", "\"/opt/back\\\\\\\\slash/norvu\" --autostart"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.exe);
    ConfigHome home;
    XdgAutostart autostart(*home.home.services().paths, r.exe, {"--autostart"}, "norvu");
    auto before = autostart.is_enabled();
    ASSERT_TRUE(before.ok());
    // A fresh home has no entry, so the query succeeds and reports false rather than an error.
    EXPECT_FALSE(*before);
    ASSERT_TRUE(autostart.enable().ok());
    EXPECT_EQ(home.exec_line(), r.exec);
    // unescape_value undoes the value level and parse_exec the quoting; the result must be exactly
    // the program path plus the switch.
    auto argv = entry::parse_exec(entry::unescape_value(home.exec_line()));
    ASSERT_TRUE(argv.has_value());
    EXPECT_EQ(*argv, (std::vector<std::string>{r.exe, "--autostart"}));
    auto after = autostart.is_enabled();
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(*after);
  }
}

TEST(XdgAutostart, EntryFileAndItsStates) {
  ConfigHome home;
  XdgAutostart autostart(*home.home.services().paths, "/opt/norvu/norvu", {"--autostart"}, "norvu");
  ASSERT_TRUE(autostart.enable().ok());
  const std::string text = home.entry_text();
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=norvu\n"), std::string::npos);
  // No temporary file stays beside the entry.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(home.entry().parent_path())) {
    (void)e;
    ++entries;
  }
  // Exactly one entry in the autostart folder shows that the write left nothing temporary beside
  // it.
  EXPECT_EQ(entries, 1);

  struct Row {
    const char* name;
    std::string text;
    bool enabled;
  };
  // Only the file exactly as enable() wrote it counts as enabled. Hidden, switched off, another
  // path, no switch, Exec outside [Desktop Entry] and an unclosed quote all read as false, still
  // with an ok status.
  const Row rows[] = {
      {"ours", text, true},
      {"hidden", text + "Hidden=true\n", false},
      {"switched off in the session settings",
       "[Desktop Entry]\nType=Application\nExec=/opt/norvu/norvu --autostart\n"
       "X-GNOME-Autostart-enabled=false\n",
       false},
      {"another copy of the program", "[Desktop Entry]\nExec=/old/place/norvu --autostart\n",
       false},
      {"without the switch", "[Desktop Entry]\nExec=/opt/norvu/norvu\n", false},
      {"Exec in another group", "[Other]\nExec=/opt/norvu/norvu --autostart\n", false},
      {"broken quoting", "[Desktop Entry]\nExec=\"/opt/norvu/norvu --autostart\n", false},
  };
  for (const auto& r : rows) {
    // Binary mode with truncation makes the file hold exactly the row's text.
    std::ofstream(home.entry(), std::ios::binary | std::ios::trunc) << r.text;
    auto enabled = autostart.is_enabled();
    ASSERT_TRUE(enabled.ok()) << r.name;
    EXPECT_EQ(*enabled, r.enabled) << r.name;
  }

  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(fs::exists(home.entry()));
  // Disabling when the entry is already gone still succeeds.
  EXPECT_TRUE(autostart.disable().ok());  // already gone
}

TEST(XdgAutostart, RelativeConfigHomeFallsBackToDotConfig) {
  ConfigHome home;
  // A relative XDG_CONFIG_HOME is ignored, and the entry goes under the home's .config instead.
  home.home.env().set("XDG_CONFIG_HOME", "relative/config");
  XdgAutostart autostart(*home.home.services().paths, "/opt/norvu/norvu", {"--autostart"}, "norvu");
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(fs::exists(home.home.home() / ".config" / "autostart" / "norvu.desktop"));
}

}  // namespace
