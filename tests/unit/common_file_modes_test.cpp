// File facts that matter to a file's user, after every road that writes the file: its first write,
// a rewrite, and a rewrite over a file that another writer left with looser permissions. Launchers
// must stay executable (file managers start only executable ones), and what holds the launch
// secret, a page's content, the log or an installer stays with this user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_state.h"
#include "app_windows/nrvapp.h"
#include "commands/utility_commands.h"
#include "common/log.h"
#include "config/context.h"
#include "elevated/exchange.h"
#include "platform/installer.h"
#include "platform/xdg/shortcuts_xdg.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "update_rig.h"

namespace {

namespace fs = std::filesystem;
namespace nl = norvu_lib;
namespace el = norvu_lib::elevated;

// The facts lstat gives about a path: its type, permission bits and owning uid; the defaults stand
// when the path is missing.
struct Facts {
  bool regular = false;
  bool directory = false;
  mode_t mode = 0;
  uid_t owner = 0;
};

Facts facts_of(const fs::path& p) {
  struct stat st {};
  Facts f;
  // lstat rather than stat, so a link reports itself and fails the regular-file or folder check
  // instead of passing for its target.
  if (::lstat(p.c_str(), &st) != 0) {
    ADD_FAILURE() << p << " is missing";
    return f;
  }
  f.regular = S_ISREG(st.st_mode);
  f.directory = S_ISDIR(st.st_mode);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  f.mode = st.st_mode & 07777;
  f.owner = st.st_uid;
  return f;
}

// The mode a file created with `mode` gets in this process.
mode_t created_with(mode_t mode) {
  // The umask can only be read by setting it, so it is set to 0 and restored at once. For example,
  // 0755 stays 0755 under umask 022 and becomes 0700 under 077.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

void loosen(const fs::path& p) {
  // Gives a file 0644 or a folder 0755, the looser modes the over-a-loose-file steps start from.
  ASSERT_EQ(::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644), 0) << p;
}

// A private file is a regular file, not a link, with mode exactly 0600 and owned by this uid; road
// names the write path in each failure message.
void expect_private_file(const fs::path& p, const std::string& road) {
  const Facts f = facts_of(p);
  EXPECT_TRUE(f.regular) << road << ": " << p;
  EXPECT_EQ(f.mode, 0600u) << road << ": " << p;
  EXPECT_EQ(f.owner, ::getuid()) << road << ": " << p;
}

// A private folder is a real folder, not a link, with mode exactly 0700 and owned by this uid.
void expect_private_folder(const fs::path& p, const std::string& road) {
  const Facts f = facts_of(p);
  EXPECT_TRUE(f.directory) << road << ": " << p;
  EXPECT_EQ(f.mode, 0700u) << road << ": " << p;
  EXPECT_EQ(f.owner, ::getuid()) << road << ": " << p;
}

// Launchers made by the real launcher writer through the app commands, then retitled each time
// the engine gives the app a new title.
TEST(FileModes, LaunchersStayExecutableRegularFilesWhenTheEngineRenamesTheApp) {
  norvu_test::ScratchDir dir("norvu-modes-launchers");
  norvu_test::FakeOs os;
  os.paths.profile = dir.path() / "home";
  os.paths.desktop = dir.path() / "home" / "Desktop";
  os.paths.local = dir.path() / "home" / ".local" / "share";
  // A real XdgShortcuts over FakeOs paths is the only disk-writing service. Every other service
  // slot is the one FakeShell, so the launcher files are the only files written.
  nl::platform::posix::XdgShortcuts launchers(os.paths);
  norvu_test::FakeShell shell;
  nl::Services services;
  services.shell = &shell;
  services.dialogs = &shell;
  services.clipboard = &shell;
  services.notifications = &shell;
  services.tray = &shell;
  services.autostart = &shell;
  services.opener = &shell;
  services.deep_links = &shell;
  services.shortcuts = &launchers;
  nl::AppState state;
  nl::config::AppContext context = nl::config::build_app_context();
  norvu_test::FakeSubsystems fakes;
  nl::App app(services, fakes.subsystems(), os.services(), state, context, {"/opt/norvu/norvu"});

  auto made = nl::nrvapp::create_app_shortcut(app, "notes", "Notes", "");
  ASSERT_TRUE(made.ok()) << made.error();
  // Two launcher files are expected, and the reply lists their paths.
  ASSERT_EQ(made->size(), 2u);
  std::vector<fs::path> files;
  for (const auto& f : *made) files.emplace_back(f.get<std::string>());

  auto check = [&](const std::string& road, const std::string& title) {
    for (const auto& file : files) {
      const Facts f = facts_of(file);
      EXPECT_TRUE(f.regular) << road << ": " << file;
      // A launcher must have the mode a fresh 0755 file gets under this process's umask, and user
      // execute in any case.
      EXPECT_EQ(f.mode, created_with(0755)) << road << ": " << file;
      EXPECT_TRUE(f.mode & S_IXUSR) << road << ": " << file;
      // The Name line must equal the current title, bounded by newlines so that a title that is
      // only a prefix cannot match.
      EXPECT_NE(norvu_test::read_file(file).find("\nName=" + title + "\n"), std::string::npos)
          << road << ": " << file;
    }
  };
  check("made", "Notes");
  nl::nrvapp::rename_app(app, "notes", "Notes renamed");
  check("renamed by the engine", "Notes renamed");
  nl::nrvapp::rename_app(app, "notes", "Notes, again");
  check("renamed twice", "Notes, again");
  // A mode the user gave a launcher is the user's: a retitle keeps it.
  for (const auto& file : files) ASSERT_EQ(::chmod(file.c_str(), 0700), 0);
  nl::nrvapp::rename_app(app, "notes", "Notes");
  // The launchers were set to 0700, and that mode must survive a retitle.
  for (const auto& file : files) EXPECT_EQ(facts_of(file).mode, 0700u) << file;
}

TEST(FileModes, TheEngineExchangeFolderAndItsFilesStayPrivate) {
  norvu_test::ScratchDir dir("norvu-modes-exchange");
  norvu_test::FakeOs os;
  os.paths.local = dir.path() / "data";
  // The exchange folder is made and loosened before engine_dir runs, so engine_dir must tighten an
  // existing folder, not only create one.
  const fs::path folder = dir.path() / "data" / "norvu" / "engine";
  fs::create_directories(folder);
  loosen(folder);

  auto made = el::engine_dir(os.paths);
  ASSERT_TRUE(made.ok()) << made.error();
  expect_private_folder(folder, "a folder left open by another writer");

  const fs::path status = folder / el::kStatusFile;
  // Three status writes: the first, a rewrite, and a rewrite after loosen, each leaving a 0600
  // file.
  el::write_engine_status(os.paths, "started", "", 42);
  expect_private_file(status, "status written");
  el::write_engine_status(os.paths, "rejected", "stale request", 42);
  expect_private_file(status, "status rewritten");
  loosen(status);
  el::write_engine_status(os.paths, "failed", "no java", 42);
  expect_private_file(status, "status rewritten over a loose file");

  const fs::path request = folder / el::prompt_request_name(42);
  for (const char* road : {"request written", "request rewritten", "request over a loose file"}) {
    // The third road loosens the existing request first; all three roads write the same name from
    // prompt_request_name(42).
    if (std::string(road) == "request over a loose file") loosen(request);
    ASSERT_TRUE(
        el::write_engine_request(request, "/home/ann/ws", false, 42, std::string(64, 'a')).ok())
        << road;
    expect_private_file(request, road);
  }
  expect_private_folder(folder, "after every write");
}

TEST(FileModes, APagesHtmlStaysWithThisUser) {
  norvu_test::ScratchDir dir("norvu-modes-html");
  norvu_test::FakeShell opener;
  const fs::path folder = dir.path() / "norvu";
  fs::create_directories(folder);
  // The norvu folder exists loose before the first write, so save_and_open_html_in must tighten
  // it. The file then stays 0600 through two rewrites, the last over a loosened file, and ends
  // holding the last content.
  loosen(folder);
  const fs::path file = folder / "report.html";

  ASSERT_TRUE(nl::save_and_open_html_in(opener, dir.path(), "<p>one</p>", "report.html").ok());
  expect_private_folder(folder, "a folder left open by another writer");
  expect_private_file(file, "written");
  ASSERT_TRUE(nl::save_and_open_html_in(opener, dir.path(), "<p>two</p>", "report.html").ok());
  expect_private_file(file, "rewritten");
  loosen(file);
  ASSERT_TRUE(nl::save_and_open_html_in(opener, dir.path(), "<p>three</p>", "report.html").ok());
  expect_private_file(file, "rewritten over a loose file");
  EXPECT_EQ(norvu_test::read_file(file), "<p>three</p>");
}

TEST(FileModes, TheLogAndThePreviousLogStayPrivateWhenTheLogStartsAfresh) {
  norvu_test::ScratchDir dir("norvu-modes-log");
  const fs::path file = dir.path() / "logs" / "norvu.log";
  const fs::path previous = dir.path() / "logs" / "norvu.prev.log";
  fs::create_directories(file.parent_path());
  nl::log::init({file, false, nl::log::Level::Info, 400});
  nl::log::info(nl::log::kLib, "the first line");
  nl::log::flush();
  expect_private_file(file, "opened");
  // Writes up to 20 lines, flushing after each, until the previous-log file appears. If it never
  // appears, the assert after the loop fails.
  for (int i = 0; i < 20 && !fs::exists(previous); ++i) {
    nl::log::info(nl::log::kLib, "a line that fills the log towards its cap");
    nl::log::flush();
  }
  ASSERT_TRUE(fs::exists(previous)) << "the log never started afresh";
  expect_private_file(file, "started afresh");
  expect_private_file(previous, "kept as the previous log");
  // Resets logging with default options once the checks are done.
  nl::log::init({});
}

TEST(FileModes, EveryStagedInstallerIsAPrivateCopyInAPrivateFolder) {
  norvu_test::ScratchDir dir("norvu-modes-installer");
  const fs::path package = dir.path() / "norvu-2.3.0.update";
  std::ofstream(package) << "#!/bin/sh\nexit 0\n";
  // The package is loosened and the spawner never starts anything. Each stage call must still give
  // a new 0700 regular file in a 0700 folder, and discard must remove each copy.
  loosen(package);
  norvu_test::FakeSpawner never_started;
  auto launcher =
      nl::platform::make_installer_launcher(dir.path() / "staging", never_started, [] {});
  std::vector<fs::path> staged;
  for (const char* road : {"staged", "staged again after a failed start"}) {
    auto copy = launcher->stage(package);
    ASSERT_TRUE(copy.ok()) << road << ": " << copy.error();
    const Facts f = facts_of(*copy);
    EXPECT_TRUE(f.regular) << road;
    EXPECT_EQ(f.mode, 0700u) << road;
    EXPECT_EQ(f.owner, ::getuid()) << road;
    expect_private_folder(copy->parent_path(), road);
    staged.push_back(*copy);
  }
  EXPECT_NE(staged[0], staged[1]) << "each start has a copy of its own";
  for (const auto& copy : staged) launcher->discard(copy);
  for (const auto& copy : staged) EXPECT_FALSE(fs::exists(copy));
}

TEST(FileModes, TheCachedUpdateIsPrivateAfterEveryDownload) {
  using norvu_test::UpdateRig;
  UpdateRig r;
  r.serve("2.2.5404", "the 2.2.5404 package");
  // Two downloads of different versions must each leave their cached file at exactly 0600 and
  // owned by this uid.
  r.manager().check_and_download_update(r.app());
  ASSERT_TRUE(fs::exists(r.cached("2.2.5404")));
  expect_private_file(r.cached("2.2.5404"), "downloaded");

  r.serve("2.2.5500", "the 2.2.5500 package");
  r.manager().check_and_download_update(r.app());
  ASSERT_TRUE(fs::exists(r.cached("2.2.5500")));
  expect_private_file(r.cached("2.2.5500"), "a newer version downloaded in its place");
}

}  // namespace
