// The updater as each check builds it (the channel header from the variable or the file), the
// update cache's names, the pending version found in the cache, and the check of a cached file
// against the configured key.
#include <gtest/gtest.h>

#include "update_rig.h"

namespace norvu_test {
namespace {

using namespace std::chrono_literals;

// The X-Norvu-Channel header that the manifest request carried, or none.
std::optional<std::string> channel_sent(UpdateRig& r) {
  const auto reqs = r.server.requests_for("/update.json");
  // When there was no manifest request at all, this returns a text marker rather than nullopt.
  // That keeps a missing request from passing as a request without the header.
  if (reqs.empty()) return std::string("<no request>");
  // Only the most recent manifest request is examined.
  return reqs.back().header("X-Norvu-Channel");
}

// The rows show the following. A trimmed variable wins, and the file is not read, even though the
// file's two lines would be refused. A variable of spaces, or one that is not UTF-8, falls through
// to the file. A file holding only white space, including U+3000, sends no header. Inner tabs and
// spaces are kept, and a leading byte-order mark is not trimmed.
TEST(UpdateChannel, TheVariableWinsThenTheFileTrimmedAndNothingWhenBothAreBlank) {
  struct Row {
    const char* what;
    std::optional<std::string> variable;
    std::optional<std::string> file;
    std::optional<std::string> header;
  } rows[] = {
      {"variable trimmed, file not read", " beta ", "alpha\nomega", "beta"},
      {"variable of spaces: the file", "   ", "beta\n", "beta"},
      {"variable not UTF-8: the file", "\xff\xfe", "beta", "beta"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"file of white space", std::nullopt, " \n\t\u3000", std::nullopt},
      {"file not UTF-8", std::nullopt, "be\xfft", std::nullopt},
      {"inner tab, space and other letters are sent byte for byte", "be\tta 베타", std::nullopt,
       "be\tta 베타"},
      {"a byte-order mark stays", std::nullopt, "\ufeffbeta", "\ufeffbeta"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UpdateRig r;
    r.serve_nothing();
    if (row.variable) r.env["NORVU_UPDATE_CHANNEL"] = *row.variable;
    if (row.file) write_file(r.data.path() / "com.norvu.desktop" / "update-channel", *row.file);
    // nullopt means the updater is built without a start-up time-out.
    auto updater = r.manager().build_updater(r.app(), std::nullopt);
    ASSERT_TRUE(updater.ok()) << updater.error();
    ASSERT_TRUE(updater->check().ok());
    EXPECT_EQ(channel_sent(r), row.header);
  }
}

TEST(UpdateChannel, ALineBreakInsideRefusesTheUpdaterAndTheCheckLogsIt) {
  UpdateRig r;
  r.serve_nothing();
  // Trimming removes the trailing line break but not the one after "beta". That break is byte 0x0A
  // at offset 4, as the error says.
  write_file(r.data.path() / "com.norvu.desktop" / "update-channel", "beta\nalpha\n");
  auto updater = r.manager().build_updater(r.app(), std::nullopt);
  ASSERT_FALSE(updater.ok());
  EXPECT_EQ(updater.error(),
            "the value of the request header X-Norvu-Channel holds the byte 0x0A at offset 4; "
            "only tab and bytes 0x20-0xFF other than 0x7F are allowed");

  // The run logs the build error as a warning. It records that a check happened and ends, with no
  // request made.
  r.manager().check_and_download_update(r.app());
  EXPECT_EQ(r.update_logs(), std::vector<std::string>{"warn [UPDATE] updater: " + updater.error()});
  EXPECT_TRUE(r.server.requests().empty()) << "nothing is checked until the channel is mended";
  EXPECT_TRUE(r.manager().snapshot().last_check.has_value());
  EXPECT_FALSE(r.manager().check_running());
}

TEST(UpdateChannel, TheStartUpTimeOutBoundsTheCheck) {
  UpdateRig r;
  UpdateReply slow;
  slow.stall = true;
  r.server.route("/update.json", slow);
  // A stalled reply must end within the 300 ms bound, well under the 5 s limit checked below.
  auto updater = r.manager().build_updater(r.app(), 300ms);
  ASSERT_TRUE(updater.ok());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(updater->check().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(updater->timeout(), std::optional<milliseconds>(300ms));
}

TEST(UpdateCache, NamesAndThePendingVersion) {
  UpdateRig r;
  auto& m = r.manager();
  EXPECT_EQ(m.updates_dir(r.app()), r.updates());
  // A cached file is named norvu-<version>.update inside the updates folder.
  EXPECT_EQ(m.cached_update_path(r.app(), "2.2.5404"), r.updates() / "norvu-2.2.5404.update");
  EXPECT_EQ(m.pending_update_version(r.app()), std::nullopt) << "no folder yet";

  struct Row {
    std::vector<std::string> files;
    std::optional<std::string> pending;
  } rows[] = {
      {{"norvu-2.2.5404.part", "attempt-2.2.5404"}, std::nullopt},
      {{"norvu-2.2.5404.update", "attempt-2.2.5404"}, "2.2.5404"},
      {{"norvu-.update"}, ""},
      {{"Norvu-2.2.5404.update", "norvu-2.2.5404.UPDATE", "norvu-2.2.5404.update.part"},
       std::nullopt},
      {{"norvu-update"}, std::nullopt},
  };
  for (const auto& row : rows) {
    // Each row starts from an empty updates folder.
    fs::remove_all(r.updates());
    fs::create_directories(r.updates());
    for (const auto& f : row.files) write_file(r.updates() / f, "x");
    EXPECT_EQ(m.pending_update_version(r.app()), row.pending)
        << ::testing::PrintToString(row.files);
  }

  // Two matches: whichever the listing gives first, and a folder of that name counts too.
  fs::remove_all(r.updates());
  // A folder with an update's name counts, as the comment above says.
  fs::create_directories(r.updates() / "norvu-2.2.5405.update");
  write_file(r.updates() / "norvu-2.2.5404.update", "x");
  const auto pending = m.pending_update_version(r.app());
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(*pending == "2.2.5404" || *pending == "2.2.5405") << *pending;

  // Without a known app data folder, all three return nullopt.
  r.app_data_known = false;
  EXPECT_EQ(m.updates_dir(r.app()), std::nullopt);
  EXPECT_EQ(m.cached_update_path(r.app(), "2.2.5404"), std::nullopt);
  EXPECT_EQ(m.pending_update_version(r.app()), std::nullopt);
}

TEST(UpdateCache, ACachedFileVerifiesOnlyWithTheConfiguredKeyForItsVersionAndPlatform) {
  UpdateRig r;
  auto& m = r.manager();
  const fs::path file = r.scratch.path() / "package";
  write_file(file, "the package");
  const std::string release = release_comment("2.2.5404");
  // The good offer is signed with key "a" and a release comment for this version and platform.
  const auto good = r.offer("2.2.5404", r.kit.sign_file(file, "a", false, release));
  const auto offer = [&](const std::string& signature) {
    upd::Update u = good;
    u.signature = signature;
    return u;
  };
  std::string broken_text = good.signature;
  // A line break inserted at character 40 makes the signature text unreadable.
  broken_text.insert(40, "\n");

  const struct {
    const char* what;
    std::string signature;
    bool verifies;
  } rows[] = {
      {"signed for this version and platform", good.signature, true},
      {"the legacy kind", r.kit.sign_file(file, "a", true, release), true},
      {"the fields in the other order, tab-separated",
       r.kit.sign_file(
           file, "a", false,
           "platform:" + std::string(upd::platform_key()) + "\tversion:2.2.5404\tby:ci"),
       true},
      {"another key", r.kit.sign_file(file, "b", false, release), false},
      {"a broken signature text", broken_text, false},
      {"another version", r.kit.sign_file(file, "a", false, release_comment("2.2.5000")), false},
      {"a version that only begins alike",
       r.kit.sign_file(file, "a", false, release_comment("2.2.54041")), false},
      {"another platform",
       r.kit.sign_file(file, "a", false, release_comment("2.2.5404", "linux-aarch64")), false},
      {"the tool's own comment", r.kit.sign_file(file), false},
      {"no platform", r.kit.sign_file(file, "a", false, "version:2.2.5404"), false},
      {"the version twice", r.kit.sign_file(file, "a", false, release + " version:2.2.5000"),
       false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(m.verify_cached_update(r.app(), file, offer(row.signature)), row.verifies)
        << row.what;
  }
  // A missing file does not verify.
  EXPECT_FALSE(m.verify_cached_update(r.app(), r.scratch.path() / "missing", good));
  // The last letter's case changes, so the bytes no longer match the signature. The next line
  // restores the file before the settings rows.
  write_file(file, "the packagE");
  EXPECT_FALSE(m.verify_cached_update(r.app(), file, good));
  write_file(file, "the package");

  // The three settings hold no usable key: null, endpoints only, and a key given as a number.
  for (Json settings :
       {Json(nullptr), Json{{"endpoints", {"https://x/update.json"}}}, Json{{"pubkey", 5}}}) {
    r.f.context.plugins["updater"] = settings;
    EXPECT_FALSE(m.verify_cached_update(r.app(), file, good)) << settings;
  }
  // With the updater settings removed entirely, verification fails too.
  r.f.context.plugins.erase("updater");
  EXPECT_FALSE(m.verify_cached_update(r.app(), file, good));
}

}  // namespace
}  // namespace norvu_test
