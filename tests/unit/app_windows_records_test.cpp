// App records and launchers: the record's bytes, the launchers a create makes and a failed create
// takes back, remove, rename, and the file-name rule; the XDG launchers read back with GLib's
// key-file reader.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_windows/nrvapp.h"
#include "platform/xdg/desktop_entry.h"
#include "platform/xdg/shortcuts_xdg.h"
#include "support/captured_warnings.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/stand_in_child.h"

namespace {

namespace fs = std::filesystem;
namespace nrvapp = norvu_lib::nrvapp;
using norvu_lib::Json;

// Each row pairs a raw title with the file name it must give, with "id" as the fallback. The rows
// show the order of trimming: "x. " gives "x" but "x ." keeps "x ", so trailing spaces go first
// and then trailing dots. A name left empty or all blanks, such as "  ." or "...", falls back to
// "id". C0, DEL and C1 controls are dropped, while other UTF-8 text passes through.
TEST(AppFileNames, SanitizeTable) {
  const struct {
    std::string name, out;
  } rows[] = {
      {"Notes", "Notes"},
      {"a/b:c", "abc"},
      {"\\*?\"<>|", "id"},
      {"", "id"},
      {"  .", "id"},
      {"x. ", "x"},
      {"x .", "x "},
      {"x..", "x"},
      {"\tline\nbreak\x7F", "linebreak"},
      {"c1\xC2\x85"
       "control\xC2\x9F",
       "c1control"},
      {"\xC2\xA0"
       "메모 앱\xE3\x80\x80",
       "메모 앱"},
      {"caf\xC3\xA9 x", "caf\xC3\xA9 x"},
      // no hidden launchers: a name never starts with a dot
      {"../../../.profile", "profile"},
      {".hidden", "hidden"},
      {" . .\xE3\x80\x80.x. ", "x"},
      {"...", "id"},
  };
  // Streaming r.name makes a failing row name its own input.
  for (const auto& r : rows) EXPECT_EQ(nrvapp::sanitize_file_name(r.name, "id"), r.out) << r.name;
  // ".." reduces to nothing, so the call returns the second argument exactly as passed, slash
  // included.
  EXPECT_EQ(nrvapp::sanitize_file_name("..", "a/b"), "a/b") << "the fallback is not sanitized";
}

// Builds a FakeApp over a scratch folder with two shortcut folders, Desktop and a menu folder, so
// that one create writes two launchers. The workspace path is set, and the icons are read from its
// apps/<id> folder.
class AppRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    os.paths.profile = dir.path() / "home";
    os.paths.exe = fs::path("/opt/norvu/norvu");
    fx.shell.shortcut_folders = {dir.path() / "Desktop", dir.path() / "menu" / "norvu Apps"};
    fx.state.workspace_path.set((dir.path() / "ws").string());
  }
  // Dereferences the result directly, so it is only called with ids that app_record_path accepts.
  fs::path record(const std::string& id) { return *nrvapp::app_record_path(os.paths, id); }
  // Returns the launcher paths as strings, in the order of the shortcut folders. On failure it
  // records a test failure carrying the error and returns an empty list.
  std::vector<std::string> create(const std::string& id, const std::string& title) {
    auto made = nrvapp::create_app_shortcut(fx.app, id, title, "");
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    std::vector<std::string> out;
    if (made.ok()) {
      for (const auto& p : *made) out.push_back(p.get<std::string>());
    }
    return out;
  }

  norvu_test::ScratchDir dir{"norvu-records"};
  norvu_test::FakeOs os;
  // Declared after os because it is built from os.services(); members are constructed in
  // declaration order.
  norvu_test::FakeApp fx{os.services()};
};

// The app folder holds both an icon.png and an icon.ico. The launcher spec gets the .ico, while
// the record stores the .png.
TEST_F(AppRecords, CreateWritesLaunchersAndTheRecordBytes) {
  fs::create_directories(dir.path() / "ws" / "apps" / "notes");
  std::ofstream(dir.path() / "ws" / "apps" / "notes" / "icon.png") << "png";
  std::ofstream(dir.path() / "ws" / "apps" / "notes" / "icon.ico") << "ico";

  // The title has quotes, an ampersand and a trailing backslash. The file name drops the quotes
  // and the backslash, giving "Tom & Jerry.desktop", while the spec and the record keep the title
  // unchanged.
  const auto made = create("Notes", "Tom \"&\" Jerry\\");
  const std::string desktop = (dir.path() / "Desktop" / "Tom & Jerry.desktop").string();
  const std::string menu = (dir.path() / "menu" / "norvu Apps" / "Tom & Jerry.desktop").string();
  EXPECT_EQ(made, (std::vector<std::string>{desktop, menu}));

  ASSERT_EQ(fx.shell.shortcut_writes.size(), 2u);
  const auto& spec = fx.shell.shortcut_writes[0].second;
  EXPECT_EQ(spec.target, "/opt/norvu/norvu");
  // The id "Notes" becomes "notes" in the link and in the app id, as in "com.norvu.app.notes".
  EXPECT_EQ(spec.args, std::vector<std::string>{"norvu://app/notes"});
  // The working folder is the parent of the exe path, /opt/norvu/norvu.
  EXPECT_EQ(spec.working_dir, "/opt/norvu");
  EXPECT_EQ(spec.title, "Tom \"&\" Jerry\\");
  EXPECT_EQ(spec.icon, (dir.path() / "ws" / "apps" / "notes" / "icon.ico").string());
  EXPECT_EQ(spec.app_id, "com.norvu.app.notes");

  const std::string png = (dir.path() / "ws" / "apps" / "notes" / "icon.png").string();
  // The record is exact bytes: two-space indent, keys in sorted order, and no trailing newline.
  // The title's quotes and backslash appear as JSON escapes.
  EXPECT_EQ(norvu_test::read_file(record("notes")),
            "{\n  \"icon\": \"" + png + "\",\n  \"id\": \"notes\",\n  \"shortcuts\": [\n    \"" +
                desktop + "\",\n    \"" + menu +
                "\"\n  ],\n  \"title\": \"Tom \\\"&\\\" Jerry\\\\\"\n}");
}

// With no folders, create still succeeds and still writes a record, with an empty shortcuts array.
// The icon is empty because no apps/bare folder exists.
TEST_F(AppRecords, NoFoldersGiveAnEmptyListAndTheRecordSaysSo) {
  fx.shell.shortcut_folders.clear();
  EXPECT_TRUE(create("bare", "").empty());
  EXPECT_EQ(
      norvu_test::read_file(record("bare")),
      "{\n  \"icon\": \"\",\n  \"id\": \"bare\",\n  \"shortcuts\": [],\n  \"title\": \"\"\n}");
}

// The rejected ids are: empty, one with a space, 65 characters, non-ASCII, a slash, a '?' and a
// '#'. Create and remove both refuse each of them with the same message.
TEST_F(AppRecords, BadIdsChangeNothing) {
  for (const std::string& id : std::vector<std::string>{"", "my app", std::string(65, 'a'),
                                                        "caf\xC3\xA9", "a/b", "Notes?x=1", "a#b"}) {
    auto made = nrvapp::create_app_shortcut(fx.app, id, "T", "");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "bad app id");
    auto removed = nrvapp::remove_app_shortcut(fx.app, id);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "bad app id");
  }
  // No shell write and no profile folder, so the id is refused before any disk or shell work
  // starts.
  EXPECT_TRUE(fx.shell.shortcut_writes.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "home"));
}

// The second launcher write, the one into the menu folder, fails. The error names that file, the
// Desktop launcher already written is deleted again, and no record is saved.
TEST_F(AppRecords, FailedCreateTakesBackTheLaunchersItMade) {
  fx.shell.shortcut_fail_at = 2;
  auto made = nrvapp::create_app_shortcut(fx.app, "half", "Half", "");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(),
            (dir.path() / "menu" / "norvu Apps" / "Half.desktop").string() + ": Permission denied");
  EXPECT_FALSE(fs::exists(dir.path() / "Desktop" / "Half.desktop"));
  EXPECT_FALSE(fs::exists(record("half")));
}

TEST_F(AppRecords, RemoveDeletesListedFilesAndTheRecordAndClosesTheWindow) {
  const auto made = create("gone", "Gone");
  std::ofstream(dir.path() / "other.lnk") << "x";
  fs::create_directories(dir.path() / "afolder");
  {
    // Hand-edited list: a folder, a missing file and a non-text are passed over.
    auto rec = nrvapp::load_app_record(os.paths, "gone");
    // The hand-added entries are: a folder, a file that does not exist, a number, and a file
    // unrelated to the app.
    rec["shortcuts"].push_back((dir.path() / "afolder").string());
    rec["shortcuts"].push_back((dir.path() / "missing.desktop").string());
    rec["shortcuts"].push_back(7);
    rec["shortcuts"].push_back((dir.path() / "other.lnk").string());
    std::ofstream(record("gone")) << rec.dump();
  }
  // The open window lets the test see that remove closes it.
  fx.shell.add_window("app-gone");
  // The upper-case id reaches the record saved as "gone", so remove folds the id's case before
  // lookup.
  ASSERT_TRUE(nrvapp::remove_app_shortcut(fx.app, "GONE").ok());
  for (const auto& p : made) EXPECT_FALSE(fs::exists(p)) << p;
  // Any listed regular file is deleted, even one the create did not make, while the listed folder
  // is left alone.
  EXPECT_FALSE(fs::exists(dir.path() / "other.lnk"));
  EXPECT_TRUE(fs::exists(dir.path() / "afolder"));
  EXPECT_FALSE(fs::exists(record("gone")));
  EXPECT_FALSE(fx.shell.window_exists("app-gone"));
  // The shortcuts service is told to forget the app id, which is built from the lower-cased id.
  EXPECT_EQ(fx.shell.forgotten, std::vector<std::string>{"com.norvu.app.gone"});
  // Nothing left to remove is no error.
  EXPECT_TRUE(nrvapp::remove_app_shortcut(fx.app, "gone").ok());
}

// The record gains extra entries by hand: a ".DESKTOP" file, a missing file, a boolean, and an
// unrelated key.
TEST_F(AppRecords, RenameFollowsTheTitle) {
  const auto made = create("ren", "Old");
  std::ofstream(dir.path() / "Desktop" / "keep.DESKTOP") << "Name=Old\n";
  auto rec = nrvapp::load_app_record(os.paths, "ren");
  rec["shortcuts"].push_back((dir.path() / "Desktop" / "keep.DESKTOP").string());
  rec["shortcuts"].push_back((dir.path() / "missing.desktop").string());
  rec["shortcuts"].push_back(false);
  rec["extra"] = "kept";
  std::ofstream(record("ren")) << rec.dump();

  nrvapp::rename_app(fx.app, "ren", "New: Title");
  const auto after = nrvapp::load_app_record(os.paths, "ren");
  EXPECT_EQ(after["title"], "New: Title");
  EXPECT_EQ(after["extra"], "kept");
  // The missing file and the boolean drop out of the list. The existing keep.DESKTOP stays, and so
  // does the "extra" key.
  EXPECT_EQ(after["shortcuts"],
            nrvapp::Record::array(
                {made[0], made[1], (dir.path() / "Desktop" / "keep.DESKTOP").string()}));
  // Launchers of this platform keep their file and get the new shown name.
  ASSERT_EQ(fx.shell.retitles.size(), 2u);
  // Only two retitles happen for the three files listed, and the first one goes to the Desktop
  // launcher made above.
  EXPECT_EQ(fx.shell.retitles[0], std::make_pair(fs::path(made[0]), std::string("New: Title")));
}

// With no record, rename writes one only if the records folder already exists. That record holds
// just shortcuts and title, with no id or icon.
TEST_F(AppRecords, RenameWithoutRecordWritesOnlyIntoAnExistingFolder) {
  nrvapp::rename_app(fx.app, "fresh", "Fresh");
  EXPECT_FALSE(fs::exists(record("fresh").parent_path()));
  fs::create_directories(record("fresh").parent_path());
  nrvapp::rename_app(fx.app, "fresh", "Fresh");
  EXPECT_EQ(norvu_test::read_file(record("fresh")),
            "{\n  \"shortcuts\": [],\n  \"title\": \"Fresh\"\n}");
  std::ofstream(record("junk")) << "not json";
  // A record that does not parse as JSON loads as an empty object, not as an error.
  EXPECT_EQ(nrvapp::load_app_record(os.paths, "junk"), nrvapp::Record::object());
}

TEST_F(AppRecords, ARecordThatCannotBeWrittenIsLoggedAndNothingIsLost) {
  // A folder at the record's own path makes the write fail.
  fs::create_directories(record("stuck") / "inside");
  norvu_test::CapturedWarnings log;
  nrvapp::rename_app(fx.app, "stuck", "Stuck");
  // Exactly one warning is logged, naming the path. The folder and its contents survive.
  EXPECT_TRUE(log.just_one_starting_with("norvu_lib::nrvapp: the app record " +
                                         record("stuck").string() + " cannot be written: "));
  EXPECT_TRUE(fs::is_directory(record("stuck") / "inside"));
}

TEST_F(AppRecords, RenameAfterRemoveNeverBringsTheRecordBack) {
  create("race", "Race");
  ASSERT_TRUE(nrvapp::remove_app_shortcut(fx.app, "race").ok());
  // A rename that comes after remove must not create the record again.
  nrvapp::rename_app(fx.app, "race", "Late Title");
  EXPECT_FALSE(fs::exists(record("race")));
  // Made again, the app follows its titles again.
  create("race", "Race");
  // Once the app is created again, renames update its record again.
  nrvapp::rename_app(fx.app, "race", "Later");
  EXPECT_EQ(nrvapp::load_app_record(os.paths, "race")["title"], "Later");
}

// Each of twenty rounds runs a rename on a thread against a remove on the main thread. Whichever
// finishes first, neither the record nor any launcher may survive.
TEST_F(AppRecords, RenameRacingRemoveLeavesNoRecordAndNoLauncher) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = "racing" + std::to_string(round);
    const auto made = create(id, "T");
    // The lambda captures id by reference. The join below ends the thread before id leaves scope.
    std::thread renamer([&] { nrvapp::rename_app(fx.app, id, "Other"); });
    ASSERT_TRUE(nrvapp::remove_app_shortcut(fx.app, id).ok());
    renamer.join();
    EXPECT_FALSE(fs::exists(record(id))) << id;
    for (const auto& p : made) EXPECT_FALSE(fs::exists(p)) << p;
  }
}

// The launchers as files: read back with GLib's key-file reader.
class XdgLaunchers : public ::testing::Test {
 protected:
  // Only the desktop and local paths are set. folders() derives Desktop and
  // data/applications/norvu Apps from them.
  void SetUp() override {
    os.paths.desktop = dir.path() / "Desktop";
    os.paths.local = dir.path() / "data";
  }
  // Returns the key file even when loading fails, after recording a test failure. The caller frees
  // it with g_key_file_free.
  GKeyFile* load(const fs::path& file) {
    GKeyFile* kf = g_key_file_new();
    GError* error = nullptr;
    EXPECT_TRUE(g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, &error))
        << (error ? error->message : "");
    if (error) g_error_free(error);
    return kf;
  }
  static std::string value(GKeyFile* kf, const char* key) {
    gchar* v = g_key_file_get_string(kf, "Desktop Entry", key, nullptr);
    std::string out = v ? v : "<none>";
    g_free(v);
    return out;
  }
  // Splits Exec with GLib's shell-quoting parser. If parsing fails, the result is an empty vector.
  static std::vector<std::string> exec_argv(GKeyFile* kf) {
    const std::string exec = value(kf, "Exec");
    gchar** argv = nullptr;
    std::vector<std::string> out;
    if (g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
      g_strfreev(argv);
    }
    return out;
  }
  // A 2x1 PNG made by the image library's own writer.
  static bool write_small_png(const fs::path& file) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
    gdk_pixbuf_fill(pb, 0xff0000ff);
    const bool saved = gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    return saved;
  }
  // Counts raw lines that begin with "Exec" (rfind at position 0 is a prefix test). It bypasses
  // GLib, so a second Exec line smuggled in through a title would still be counted.
  static int exec_lines(const fs::path& file) {
    int n = 0;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) n += line.rfind("Exec", 0) == 0;
    return n;
  }

  norvu_test::ScratchDir dir{"norvu-launchers"};
  norvu_test::FakeOs os;
  norvu_lib::platform::posix::XdgShortcuts shortcuts{os.paths};
};

TEST_F(XdgLaunchers, FoldersAndTheLauncherKeys) {
  EXPECT_EQ(shortcuts.folders(),
            (std::vector<fs::path>{dir.path() / "Desktop",
                                   dir.path() / "data" / "applications" / "norvu Apps"}));
  // The fields are: a target path with a space, the app link, the working folder, a title holding
  // $, backticks and %, no icon, and the app id.
  norvu_lib::platform::ShortcutSpec spec{
      "/opt/my norvu/norvu", {"norvu://app/notes"}, "/opt/my norvu", "Notes $HOME `x` 100%", "",
      "com.norvu.app.notes"};
  const fs::path file = dir.path() / "Desktop" / "Notes.desktop";
  ASSERT_TRUE(shortcuts.write(file, spec).ok());
  GKeyFile* kf = load(file);
  EXPECT_EQ(value(kf, "Type"), "Application");
  EXPECT_EQ(value(kf, "Name"), "Notes $HOME `x` 100%");
  EXPECT_EQ(value(kf, "StartupWMClass"), "com.norvu.app.notes");
  EXPECT_EQ(value(kf, "Icon"), "<none>") << "no icon given";
  // Exec parses back to exactly two arguments, so the space in the path is quoted and the title's
  // characters never reach Exec.
  EXPECT_EQ(exec_argv(kf), (std::vector<std::string>{"/opt/my norvu/norvu", "norvu://app/notes"}));
  g_key_file_free(kf);
  // The launcher file is written with the owner's execute bit set.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

// Each title carries LF, CR or CRLF followed by fake Exec lines or a section header. The file
// keeps one Exec line, and GLib reads Name back whole, so the breaks are written escaped, not raw.
TEST_F(XdgLaunchers, LineBreaksInTitlesNeverAddKeys) {
  for (const std::string& title :
       std::vector<std::string>{"Evil\nExec=/bin/sh -c boom", "Evil\rExec=/bin/sh -c boom",
                                "Evil\r\nExec=/bin/sh\n[Desktop Entry]\nExec=x"}) {
    norvu_lib::platform::ShortcutSpec spec{
        "/opt/norvu/norvu", {"norvu://app/evil"}, "/opt/norvu", title, "", "com.norvu.app.evil"};
    const fs::path file = dir.path() / "Desktop" / "evil.desktop";
    ASSERT_TRUE(shortcuts.write(file, spec).ok());
    EXPECT_EQ(exec_lines(file), 1) << title;
    GKeyFile* kf = load(file);
    EXPECT_EQ(value(kf, "Name"), title);
    EXPECT_EQ(exec_argv(kf), (std::vector<std::string>{"/opt/norvu/norvu", "norvu://app/evil"}));
    g_key_file_free(kf);

    // The engine's new title takes the same road.
    ASSERT_TRUE(shortcuts.retitle(file, "Renamed " + title).ok());
    EXPECT_EQ(exec_lines(file), 1) << title;
    kf = load(file);
    EXPECT_EQ(exec_argv(kf), (std::vector<std::string>{"/opt/norvu/norvu", "norvu://app/evil"}));
    g_key_file_free(kf);
  }
}

// Titles a page may send and a program folder holding '%': every launcher is visible, GLib's
// key-file reader and its launcher reader take it, its name shows no control character, and it
// starts the program with the app's link. The record keeps the title as given.
TEST_F(XdgLaunchers, HostileTitlesAndProgramPathsGiveVisibleLaunchersGLibTakes) {
  // A '%' in the program folder has to survive the escaping of Exec field codes, and the parsed
  // command line below checks that it does.
  const fs::path program = dir.path() / "50% off" / "norvu";
  fs::create_directories(program.parent_path());
  // Puts an executable at the program path, so the launcher names a program that exists.
  norvu_test::write_child_wrapper(program, {"exit", "0"});
  os.paths.exe = program;
  os.paths.profile = dir.path() / "home";
  norvu_test::FakeShell shell;
  norvu_lib::AppState state;
  const auto context = norvu_lib::config::build_app_context();
  norvu_lib::Services services;
  services.shell = &shell;
  services.shortcuts = &shortcuts;
  norvu_test::FakeSubsystems fakes;
  // The App is built by hand, so create goes through the real XdgShortcuts, with a FakeShell
  // standing in for the shell.
  norvu_lib::App app(services, fakes.subsystems(), os.services(), state, context,
                     {program.string()});

  // Built by concatenating std::string pieces so that the NUL and the text after it stay in the
  // title; a plain C literal would end at the NUL.
  const std::string bell = std::string("Bell\x07 tab\t esc\x1b[31m del\x7f") + '\0' + "end";
  // The titles are: a path with a leading dot, a title full of control characters, and a plain
  // one.
  for (const std::string& title : {std::string("../../../.profile"), bell, std::string("Plain")}) {
    SCOPED_TRACE(title);
    auto made = nrvapp::create_app_shortcut(app, "notes", title, "");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_EQ(made->size(), 2u);
    for (const auto& entry : *made) {
      const fs::path file(entry.get<std::string>());
      EXPECT_NE(file.filename().string().front(), '.') << file;
      GKeyFile* kf = load(file);
      const std::string name = value(kf, "Name");
      // Line ends and tabs travel escaped; no other control character is left.
      for (unsigned char c : name) {
        EXPECT_TRUE((c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n' || c == '\r') << name;
      }
      g_key_file_free(kf);
      // GLib's launcher reader returns null for a file it rejects.
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
      ASSERT_NE(info, nullptr) << "GLib refused " << norvu_test::read_file(file);
      // The command line GLib rebuilds must parse back to exactly the program path and the app
      // link.
      auto argv = norvu_lib::platform::posix::desktop_entry::parse_exec(
          g_app_info_get_commandline(G_APP_INFO(info)));
      EXPECT_EQ(
          argv,
          (std::optional<std::vector<std::string>>({{program.string(), "norvu://app/notes"}})));
      g_object_unref(info);
    }
    // The record keeps the title byte for byte, including the NUL, which JSON carries as an
    // escape.
    const std::string record = norvu_test::read_file(*nrvapp::app_record_path(os.paths, "notes"));
    EXPECT_EQ(Json::parse(record)["title"], title);
  }
}

// The icon is copied as a PNG into data/norvu/app-icons, and the launcher's Icon key names that
// copy. A source that is not a picture leaves no Icon key, and forget deletes the copy.
TEST_F(XdgLaunchers, IconBecomesAPngOfTheProgramAndGoesWithTheApp) {
  const fs::path source = dir.path() / "icon.png";
  ASSERT_TRUE(write_small_png(source));
  norvu_lib::platform::ShortcutSpec spec{"/opt/norvu/norvu", {"norvu://app/pic"},
                                         "/opt/norvu",       "Pic",
                                         source.string(),    "com.norvu.app.pic"};
  const fs::path file = dir.path() / "Desktop" / "Pic.desktop";
  ASSERT_TRUE(shortcuts.write(file, spec).ok());
  const fs::path copy = *shortcuts.icon_file("com.norvu.app.pic");
  EXPECT_EQ(copy.parent_path(), dir.path() / "data" / "norvu" / "app-icons");
  GKeyFile* kf = load(file);
  EXPECT_EQ(value(kf, "Icon"), copy.string());
  g_key_file_free(kf);
  // Bytes 1 to 3 of a PNG signature spell "PNG".
  EXPECT_EQ(norvu_test::read_file(copy).substr(1, 3), "PNG");

  // Not a picture: no icon key at all.
  std::ofstream(dir.path() / "not.png") << "text";
  // The file ends in .png but holds text, so it is not taken as a picture.
  spec.icon = (dir.path() / "not.png").string();
  ASSERT_TRUE(shortcuts.write(file, spec).ok());
  kf = load(file);
  EXPECT_EQ(value(kf, "Icon"), "<none>");
  g_key_file_free(kf);

  shortcuts.forget("com.norvu.app.pic");
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(XdgLaunchers, AnIconThatCannotBeCopiedIsLoggedAndTheLauncherNamesNone) {
  const fs::path source = dir.path() / "icon.png";
  ASSERT_TRUE(write_small_png(source));
  const fs::path copy = *shortcuts.icon_file("com.norvu.app.pic");
  // A folder at the copy's path makes the icon write fail.
  fs::create_directories(copy / "inside");
  const norvu_lib::platform::ShortcutSpec spec{"/opt/norvu/norvu", {"norvu://app/pic"},
                                               "/opt/norvu",       "Pic",
                                               source.string(),    "com.norvu.app.pic"};
  const fs::path file = dir.path() / "Desktop" / "Pic.desktop";
  norvu_test::CapturedWarnings log;
  // The launcher is still written, with its Name but without an Icon key. One warning names the
  // copy's path, and the folder blocking it is left alone.
  ASSERT_TRUE(shortcuts.write(file, spec).ok());
  EXPECT_TRUE(log.just_one_starting_with("norvu_lib::nrvapp: the launcher icon " + copy.string() +
                                         " cannot be written: "));
  GKeyFile* kf = load(file);
  EXPECT_EQ(value(kf, "Icon"), "<none>");
  EXPECT_EQ(value(kf, "Name"), "Pic");
  g_key_file_free(kf);
  EXPECT_TRUE(fs::is_directory(copy / "inside"));
}

// retitle rewrites a CRLF file with LF endings, replaces only the Name line, and ends the last
// line with a newline. A line break in the title becomes a space, so "Two\nLines" gives "Name=Two
// Lines".
TEST_F(XdgLaunchers, RetitleKeepsTheRestAndEndsLinesWithLineFeeds) {
  const fs::path file = dir.path() / "x.desktop";
  std::ofstream(file, std::ios::binary) << "[Desktop Entry]\r\nName=Old\r\nExec=a b\r\nX=1";
  ASSERT_TRUE(shortcuts.retitle(file, "Two\nLines").ok());
  EXPECT_EQ(norvu_test::read_file(file), "[Desktop Entry]\nName=Two Lines\nExec=a b\nX=1\n");
  // The file is emptied first.
  std::ofstream(file, std::ios::binary | std::ios::trunc);
  // On an empty file, retitle adds no Name line and leaves a single newline.
  ASSERT_TRUE(shortcuts.retitle(file, "T").ok());
  EXPECT_EQ(norvu_test::read_file(file), "\n");
}

}  // namespace
