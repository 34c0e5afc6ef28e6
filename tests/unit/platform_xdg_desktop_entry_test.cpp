// The one Desktop Entry writer and reader: value escaping, Exec quoting, and the file's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/xdg/desktop_entry.h"
#include "support/files.h"

namespace {

namespace entry = norvu_lib::platform::posix::desktop_entry;

// Only a leading space becomes \s, and inner spaces stay. Backslash, newline, tab and CR get
// two-character escapes. Semicolons and non-ASCII text pass unchanged. Each row must also read
// back to its original value.
TEST(DesktopEntry, ValueEscapingTable) {
  const struct {
    std::string value, escaped;
  } rows[] = {
      {"norvu", "norvu"},
      {"two words", "two words"},
      {" leading", "\\sleading"},
      {"back\\slash", "back\\\\slash"},
      {"line\nbreak", "line\\nbreak"},
      {"tab\there", "tab\\there"},
      {"cr\rhere", "cr\\rhere"},
      {"x-scheme-handler/norvu;", "x-scheme-handler/norvu;"},
      {"노르부", "노르부"},
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(entry::escape_value(r.value), r.escaped) << r.value;
    EXPECT_EQ(entry::unescape_value(r.escaped), r.value) << r.escaped;
  }
  // An unknown escape such as \q and a lone trailing backslash are kept as written.
  EXPECT_EQ(entry::unescape_value("a\\qb\\"), "a\\qb\\") << "unknown escapes stay as written";
}

TEST(DesktopEntry, ExecQuotingTableAndItsReverse) {
  const struct {
    std::vector<std::string> argv;
    std::string exec;
  } rows[] = {
      {{"/opt/norvu/norvu", "--autostart"}, "/opt/norvu/norvu --autostart"},
      {{"/opt/my apps/norvu"}, "\"/opt/my apps/norvu\""},
      // a program path holding '%' is started through env, which GLib can find
      {{"/opt/100%/norvu"}, "/usr/bin/env /opt/100%%/norvu"},
      {{"/opt/50% off/norvu"}, "/usr/bin/env \"/opt/50%% off/norvu\""},
      {{"/opt/a=1%/norvu"}, "/opt/a=1%%/norvu"},  // env would take it for a variable
      {{"/opt/norvu", "100%"}, "/opt/norvu 100%%"},
      {{"/opt/a\"b$c`d/norvu"}, "\"/opt/a\\\"b\\$c\\`d/norvu\""},
      {{"/opt/back\\slash/norvu"}, "\"/opt/back\\\\slash/norvu\""},
      {{"/opt/x;rm -rf ~/norvu"}, "\"/opt/x;rm -rf ~/norvu\""},
      {{"/opt/it's/norvu"}, "\"/opt/it's/norvu\""},
      {{"/opt/norvu", ""}, "/opt/norvu \"\""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(entry::exec_value(r.argv), r.exec) << r.exec;
    // parse_exec must undo exec_value exactly, so each row is checked both ways.
    EXPECT_EQ(entry::parse_exec(r.exec), std::optional(r.argv)) << r.exec;
  }
  EXPECT_EQ(entry::parse_exec("\"/opt/norvu --autostart"), std::nullopt) << "an open quote";
  // The field code %u comes back unchanged as its own argument, while %% in the rows above reads
  // back as a single %.
  EXPECT_EQ(entry::parse_exec("/opt/norvu %u"),
            (std::optional<std::vector<std::string>>({{"/opt/norvu", "%u"}})))
      << "a field code stays for the caller";
}

TEST(DesktopEntry, TheFileTextAndWhatItRefuses) {
  auto text = entry::text({{"Type", "Application"},
                           {"Name", "norvu"},
                           {"Exec", entry::exec_value({"/opt/a\\b/norvu"}) + " %u"},
                           {"X-GNOME-Autostart-enabled", "true"}});
  ASSERT_TRUE(text.ok()) << text.error();
  // The backslash in a\b is escaped twice: first by exec_value, giving a\\b inside quotes, and
  // then by value escaping, giving four backslashes in the file.
  EXPECT_EQ(*text,
            "[Desktop Entry]\nType=Application\nName=norvu\nExec=\"/opt/a\\\\\\\\b/norvu\" %u\n"
            "X-GNOME-Autostart-enabled=true\n");
  // These checks show the bracketed locale key, a key with a space, an empty key, and values
  // holding 0x01 or DEL are all refused.
  EXPECT_FALSE(entry::text({{"Name[de]", "x"}}).ok()) << "no locale keys";
  EXPECT_FALSE(entry::text({{"Bad Key", "x"}}).ok());
  EXPECT_FALSE(entry::text({{"", "x"}}).ok());
  EXPECT_FALSE(entry::text({{"Name", std::string("a\x01b")}}).ok());
  EXPECT_FALSE(entry::text({{"Name", "a\x7f"}}).ok());

  // Read back: only the [Desktop Entry] group, values unescaped, CRLF and comments passed over.
  auto keys = entry::read_group(
      "# comment\r\n[Desktop Entry]\r\nName = \\stwo words\r\nnoequals\n"
      "Exec=\"/opt/a\\\\\\\\b/norvu\" %u\n[Other]\nName=other\n");
  // Spaces around '=' are dropped, \s turns back into a leading space, and the line without '=' is
  // skipped. Keys come back in file order. Exec is unescaped once, back to two backslashes, and
  // parse_exec then gives a\b.
  EXPECT_EQ(keys, (entry::Keys{{"Name", " two words"}, {"Exec", "\"/opt/a\\\\b/norvu\" %u"}}));
  EXPECT_EQ(entry::parse_exec(keys[1].second),
            (std::optional<std::vector<std::string>>({{"/opt/a\\b/norvu", "%u"}})));
}

// write creates the missing a/applications folders.
TEST(DesktopEntry, WriteMakesTheFoldersAndReplacesTheFileWhole) {
  norvu_test::ScratchDir dir;
  const auto target = dir.path() / "a" / "applications" / "x.desktop";
  ASSERT_TRUE(entry::write(target, {{"Name", "one"}}).ok());
  ASSERT_TRUE(entry::write(target, {{"Name", "two"}}).ok());
  EXPECT_EQ(norvu_test::read_file(target), "[Desktop Entry]\nName=two\n");
  // After two writes the folder holds only x.desktop.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
  auto refused = entry::write(target, {{"Name", std::string("\x01")}});
  EXPECT_FALSE(refused.ok());
  // A refused write leaves the earlier file in place.
  EXPECT_EQ(norvu_test::read_file(target), "[Desktop Entry]\nName=two\n") << "left as it was";
}

}  // namespace
