// The URL scheme service: the link rule for launches and hand-overs, and the per-user scheme
// registration with the real xdg-mime under a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "desktop/deep_links.h"
#include "platform/xdg/deep_link_service.h"
#include "support/fake_os.h"
#include "support/stand_in_child.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using norvu_lib::Json;
using norvu_lib::platform::posix::DeepLinkService;

// The program's link rule, as main hands it to the service.
std::optional<std::string> program_rule(const std::vector<std::string>& args) {
  // The service calls this rule both on its own launch arguments and on those handed over by later
  // launches.
  return norvu_lib::launch_link(args, "norvu");
}

// A link is produced only when the arguments are exactly the program path plus one argument of the
// scheme. The scheme is lower-cased, outer blanks and inner tabs and newlines are dropped, and
// spaces and non-ASCII bytes are percent-encoded in upper-case hex, so "My App" gives "My%20App".
// Extra arguments, another scheme or a longer one, a bare name and a host with a blank all give
// nullopt.
TEST(DeepLinkService, OnlyASingleUrlOfTheSchemeAfterTheProgramPathIsALink) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  } cases[] = {
      {{"/opt/norvu/norvu", "norvu://settings/theme"}, "norvu://settings/theme"},
      {{"/opt/norvu/norvu", "NORVU://App/Notes"}, "norvu://App/Notes"},  // scheme case-insensitive
      {{"/opt/norvu/norvu", "norvu:x"}, "norvu:x"},
      {{"/opt/norvu/norvu", "norvu://app/My App"}, "norvu://app/My%20App"},
      {{"/opt/norvu/norvu", " norvu://a\t/b\n"}, "norvu://a/b"},
      {{"/opt/norvu/norvu", "norvu://app/\xc3\xa9"}, "norvu://app/%C3%A9"},
      {{"/opt/norvu/norvu"}, std::nullopt},
      {{}, std::nullopt},
      {{"/opt/norvu/norvu", "norvu://a", "norvu://b"}, std::nullopt},
      {{"/opt/norvu/norvu", "--autostart", "norvu://a"}, std::nullopt},
      {{"/opt/norvu/norvu", "https://example.com"}, std::nullopt},
      {{"/opt/norvu/norvu", "norvux://a"}, std::nullopt},
      {{"/opt/norvu/norvu", "norvu"}, std::nullopt},
      {{"/opt/norvu/norvu", "--autostart"}, std::nullopt},
      {{"/opt/norvu/norvu", "norvu://bad host/x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto label = ::testing::PrintToString(c.args);
    EXPECT_EQ(norvu_lib::launch_link(c.args, "norvu"), c.link) << label;
    // The same rule holds for the launch's own command line ...
    DeepLinkService launch(norvu_test::real_os(), "/opt/norvu/norvu", c.args, "norvu", "norvu",
                           program_rule);
    // Holds the normalised link from the constructor's arguments as a one-element list, or nothing
    // when those arguments are not a link.
    auto urls = launch.launch_urls();
    EXPECT_EQ(urls.has_value(), c.link.has_value()) << label;
    if (urls && c.link) {
      EXPECT_EQ(*urls, std::vector<std::string>{*c.link}) << label;
    }
    // ... and for a later launch's, which reaches the listener within the call.
    DeepLinkService running(norvu_test::real_os(), "/opt/norvu/norvu", {"/opt/norvu/norvu"},
                            "norvu", "norvu", program_rule);
    std::vector<Json> heard;
    running.on_new_url([&](const Json& payload) { heard.push_back(payload); });
    // The listener runs before handle_args returns, and gets a JSON array holding the one link;
    // launch_urls then returns that link too. Arguments that are not a link call nothing.
    running.handle_args(c.args);
    if (c.link) {
      ASSERT_EQ(heard.size(), 1u) << label;
      EXPECT_EQ(heard[0], Json::array({*c.link})) << label;
      EXPECT_EQ(running.launch_urls(), std::optional<std::vector<std::string>>({*c.link})) << label;
    } else {
      EXPECT_TRUE(heard.empty()) << label;
    }
  }
}

// Uses the same quoting as the autostart entry, followed by the %u field code. A '%' in the path
// is doubled, ';' or a blank forces quotes, and a newline or an empty path is an error. For
// "/opt/a$b", quoting gives \$, and value escaping then turns that backslash into two.
TEST(DeepLinkService, ExecLineQuotesTheProgramByTheDesktopEntryRules) {
  struct Case {
    const char* exe;
    std::optional<std::string> exec;
  } cases[] = {
      {"/opt/norvu/norvu", "/opt/norvu/norvu %u"},
      {"/opt/my apps/norvu", "\"/opt/my apps/norvu\" %u"},
      {"/opt/a$b/norvu", "\"/opt/a\\\\$b/norvu\" %u"},      // \$ inside quotes, then \ doubled
      {"/opt/a\"b/norvu", "\"/opt/a\\\\\"b/norvu\" %u"},    // \" likewise
      {"/opt/a\\b/norvu", "\"/opt/a\\\\\\\\b/norvu\" %u"},  // \\ becomes four
      {"/opt/100%/norvu", "/opt/100%%/norvu %u"},           // not a field code
      {"/opt/x;rm -rf ~/norvu", "\"/opt/x;rm -rf ~/norvu\" %u"},
      {"/opt/line\nbreak/norvu", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DeepLinkService::exec_line(c.exe);
    EXPECT_EQ(got.ok(), c.exec.has_value()) << c.exe;
    if (got.ok() && c.exec) {
      EXPECT_EQ(*got, *c.exec) << c.exe;
    }
  }
}

class SchemeRegistration : public ::testing::Test {
 protected:
  void SetUp() override { env().set("PATH", "/usr/local/bin:/usr/bin:/bin"); }
  norvu_lib::platform::Environment& env() { return home.env(); }
  static std::string read(const fs::path& p) { return norvu_test::read_file(p); }

  norvu_test::TemporaryHome home{"norvu-dl"};
  // Initialised from home, which is declared above it; reordering the two members would read home
  // before it is built.
  const fs::path home_ = home.home();
};

TEST_F(SchemeRegistration, WritesTheHandlerFileAndMakesItTheDefault) {
  // This test runs the real xdg-mime, so it must be installed.
  ASSERT_TRUE(fs::exists("/usr/bin/xdg-mime"))
      << "xdg-mime is missing: scripts/setup.sh installs it";
  DeepLinkService service(home.services(), "/opt/my apps/norvu", {"/opt/my apps/norvu"}, "norvu",
                          "norvu", program_rule);
  // Writes the handler file into the data home's applications folder and makes it the scheme's
  // default through xdg-mime.
  auto st = service.register_schemes();
  ASSERT_TRUE(st.ok()) << st.error();

  const fs::path file = home_ / ".local/share/applications/norvu-url-handler.desktop";
  ASSERT_EQ(service.handler_file(), std::optional<fs::path>(file));
  const std::string text = read(file);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/norvu\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/norvu;\n"), std::string::npos) << text;
  // The handler file is written through a ".tmp" sibling that must not remain afterwards.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  const std::string mimeapps = read(home_ / ".config/mimeapps.list");
  EXPECT_NE(mimeapps.find("x-scheme-handler/norvu=norvu-url-handler.desktop"), std::string::npos)
      << mimeapps;

  // Registering again (every start does) leaves one handler file with the same content.
  ASSERT_TRUE(service.register_schemes().ok());
  // Registration runs on every start, and a repeat must leave the same single file.
  EXPECT_EQ(read(file), text);
}

// True only when a [Default Applications] line for exactly this type has, as its first
// ';'-separated value after trimming, this file name. The first such line decides; blanks and CR
// are tolerated; other groups, a missing group or an empty text give false.
TEST(DeepLinkService, MimeappsNamesUsOnlyAsTheFirstDefaultOfTheScheme) {
  const std::string mime = "x-scheme-handler/norvu";
  const std::string ours = "norvu-url-handler.desktop";
  struct Case {
    const char* name;
    std::string text;
    bool named;
  } cases[] = {
      {"as xdg-mime writes it", "[Default Applications]\nx-scheme-handler/norvu=" + ours + "\n",
       true},
      {"with a list after it",
       "[Default Applications]\nx-scheme-handler/norvu=" + ours + ";x.desktop;", true},
      {"blanks around", "[Default Applications]\n x-scheme-handler/norvu = " + ours + " ;\r\n",
       true},
      {"other groups first",
       "[Added Associations]\nx-scheme-handler/norvu=x.desktop;\n\n[Default Applications]\n"
       "text/plain=y.desktop\nx-scheme-handler/norvu=" +
           ours,
       true},
      {"another handler first", "[Default Applications]\nx-scheme-handler/norvu=x.desktop;" + ours,
       false},
      {"the first line of the type decides",
       "[Default Applications]\nx-scheme-handler/norvu=x.desktop\nx-scheme-handler/norvu=" + ours,
       false},
      {"only added, not default", "[Added Associations]\nx-scheme-handler/norvu=" + ours, false},
      {"another scheme", "[Default Applications]\nx-scheme-handler/norvux=" + ours, false},
      {"a longer file name", "[Default Applications]\nx-scheme-handler/norvu=x" + ours, false},
      {"no group", "x-scheme-handler/norvu=" + ours, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeepLinkService::names_default(c.text, mime, ours), c.named) << c.name;
  }
}

TEST_F(SchemeRegistration, XdgMimeRunsOnlyWhileMimeappsDoesNotNameTheHandler) {
  // An xdg-mime that records its arguments and writes what the real one writes.
  fs::create_directories(home_ / "bin");
  const fs::path calls = home_ / "xdg-mime-calls";
  // The wrapper appends each command line to calls and writes mimeapps.list, setting the third
  // argument (the type) to the second (the handler file), as the real tool does.
  norvu_test::write_child_wrapper(
      home_ / "bin/xdg-mime",
      {"append-command-line", calls.string(), "write-file", "${XDG_CONFIG_HOME}/mimeapps.list",
       "[Default Applications]\n${3}=${2}\n"});
  env().set("PATH", (home_ / "bin").string() + ":/usr/bin:/bin");
  DeepLinkService service(home.services(), "/opt/norvu/norvu", {"/opt/norvu/norvu"}, "norvu",
                          "norvu", program_rule);
  // Counts the recorded xdg-mime runs (zero before the first one) and checks that each run asked
  // for the same default.
  auto count = [&] {
    std::istringstream in(fs::exists(calls) ? read(calls) : "");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line, "default norvu-url-handler.desktop x-scheme-handler/norvu");
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(service.register_schemes().ok());
  EXPECT_EQ(count(), 1);
  // Named: later starts leave the list and the handler file as they are.
  const fs::path file = home_ / ".local/share/applications/norvu-url-handler.desktop";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(service.register_schemes().ok());
  EXPECT_EQ(count(), 1);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // An unchanged inode shows the handler file was not replaced while mimeapps.list already named
  // it.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the unchanged handler file was written again";

  // Another program took the scheme: it is claimed back.
  std::ofstream(home_ / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/norvu=other.desktop\n";
  // mimeapps.list now names another handler, so registration runs xdg-mime again.
  ASSERT_TRUE(service.register_schemes().ok());
  EXPECT_EQ(count(), 2);
  // A program that moved gets a handler file that starts it where it is now.
  DeepLinkService moved(home.services(), "/opt/new/norvu", {"/opt/new/norvu"}, "norvu", "norvu",
                        program_rule);
  ASSERT_TRUE(moved.register_schemes().ok());
  // The new program path changes Exec, so the handler file is rewritten. mimeapps.list still names
  // the same file, so xdg-mime does not run and the count stays at 2.
  EXPECT_NE(read(file).find("\nExec=/opt/new/norvu %u\n"), std::string::npos) << read(file);
  EXPECT_EQ(count(), 2);
}

TEST_F(SchemeRegistration, WithoutXdgMimeTheFileIsStillWritten) {
  // PATH holds only a missing folder, an empty entry and a relative one, so no xdg-mime is found.
  // The handler file is still written, and no default is set.
  env().set("PATH", (home_ / "empty-bin").string() + "::relative/bin");
  DeepLinkService service(home.services(), "/opt/norvu/norvu", {"/opt/norvu/norvu"}, "norvu",
                          "norvu", program_rule);
  ASSERT_TRUE(service.register_schemes().ok());
  EXPECT_TRUE(fs::exists(home_ / ".local/share/applications/norvu-url-handler.desktop"));
  EXPECT_FALSE(fs::exists(home_ / ".config/mimeapps.list"));
}

TEST_F(SchemeRegistration, FailuresAreReturnedAsErrors) {
  // The applications folder cannot be made: a file stands in its way.
  fs::create_directories(home_ / ".local/share");
  // A regular file where the applications folder should be makes creating that folder fail.
  std::ofstream(home_ / ".local/share/applications") << "not a folder";
  DeepLinkService service(home.services(), "/opt/norvu/norvu", {"/opt/norvu/norvu"}, "norvu",
                          "norvu", program_rule);
  EXPECT_FALSE(service.register_schemes().ok());

  // A program path that no Desktop Entry value can carry.
  fs::remove(home_ / ".local/share/applications");
  DeepLinkService odd(home.services(), "/opt/a\nb/norvu", {"/opt/a\nb/norvu"}, "norvu", "norvu",
                      program_rule);
  auto st = odd.register_schemes();
  ASSERT_FALSE(st.ok());
  // A newline in the program path can't go into an Exec value, and the error names the control
  // character.
  EXPECT_NE(st.error().find("control character"), std::string::npos) << st.error();

  // xdg-mime that fails: its exit code is reported.
  fs::create_directories(home_ / "bin");
  norvu_test::write_child_wrapper(home_ / "bin/xdg-mime", {"exit", "3"});
  env().set("PATH", (home_ / "bin").string());
  // The obstacle file is gone by now, so this run reaches xdg-mime, whose exit status 3 appears in
  // the error.
  auto failed = service.register_schemes();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("exit code 3"), std::string::npos) << failed.error();
}

}  // namespace
