// The updater against a loopback update server, with keys and signatures made at test time by the
// minisign tool: the manifest and the package requests as the server sees them, TLS with a test
// CA, every bound of an exchange (stalled, trickling, oversized, cut, wrong status), the package
// kept only when its signature holds, and the installer started by a helper process that ends.
// Every exchange goes through the program's HTTP helper, as the program's own do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/installer.h"
#include "support/desktop_tools.h"
#include "support/engine_control.h"
#include "support/fake_os.h"
#include "support/files.h"
#include "support/minisign_texts.h"
#include "support/update_server.h"
#include "update/updater.h"

extern char** environ;

namespace norvu_lib::update {
namespace {

namespace fs = std::filesystem;
using norvu_test::UpdateReply;
using norvu_test::UpdateServer;
using norvu_test::minisign_texts::encode_base64;
using namespace std::chrono_literals;

// Copies every entry of the current environment in order and appends `extra`, so a child keeps
// PATH and the display variables and also gets what the caller adds.
std::vector<std::string> environment(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

using norvu_test::write_file;

// Seeded, so the same seed gives the same bytes on every run and a failure reproduces; each char
// keeps the low 8 bits of one 32-bit draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Each test gets a scratch directory with two fresh minisign key pairs, a and b, a random package
// signed with a, and a loopback server already serving the manifest and that package; the updater
// trusts only key a.
class UpdaterNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = norvu_test::which("minisign");
    // which() returns the bare name when no program is found on PATH, so an absolute path is the
    // sign that the tool exists.
    ASSERT_TRUE(fs::path(tool_).is_absolute())
        << "the minisign tool is not installed (scripts/setup.sh installs it)";
    for (const char* k : {"a", "b"}) {
      ASSERT_EQ(
          minisign({"-G", "-W", "-p", std::string(k) + ".pub", "-s", std::string(k) + ".key"}), 0);
    }
    // 300 * 1024 + 17 = 307217 bytes, below the 1 MiB package cap, so the size bound never rejects
    // the real package.
    package_ = random_bytes(300 * 1024 + 17, 7);
    write_file(path("package"), package_);
    signature_ = sign("a", "package");
    serve_release(server_);
  }

  fs::path path(const std::string& name) const { return dir_.path() / name; }

  int minisign(std::vector<std::string> args) {
    args.insert(args.begin(), tool_);
    // The tool runs in the scratch directory, so relative names like "a.key" resolve there; its
    // output files are overwritten on each call.
    norvu_test::Child child(args, environment(), dir_.path(), path("tool.out"), path("tool.err"));
    // A tool that does not exit within 30 s reads as -1, which no caller takes as success.
    return child.wait_exit(30s).value_or(-1);
  }
  // The base64 of the .minisig text, as a manifest carries it, signed as a release of `version`
  // for this platform.
  std::string sign(const std::string& key, const std::string& file,
                   const std::string& version = "2.2.5404") {
    // The name carries key, file and version, e.g. installer.a.2.2.5000.minisig, so signing one
    // file with another key or version keeps the earlier signature.
    const std::string sig = file + "." + key + "." + version + ".minisig";
    // -t puts this text in the trusted comment; the install check reads the version from it, as
    // the 2.2.5000 row of the install test shows.
    const std::string comment = "version:" + version + " platform:" + std::string(platform_key());
    EXPECT_EQ(minisign({"-S", "-s", key + ".key", "-m", file, "-x", sig, "-t", comment}), 0);
    return encode_base64(norvu_test::read_file(path(sig)));
  }
  // The whole .pub file text in base64, the form the pubkey setting takes.
  std::string pubkey(const std::string& key = "a") const {
    return encode_base64(norvu_test::read_file(path(key + ".pub")));
  }

  // The platform entry is keyed by platform_key() and points at `server`, so one manifest serves
  // both the plain and the TLS server; the norvu object carries the extras.
  Json manifest(const UpdateServer& server, const std::string& version = "2.2.5404") const {
    return {{"version", version},
            {"notes", "notes"},
            {"pub_date", "2025-01-31T12:00:00Z"},
            {"platforms",
             {{std::string(platform_key()),
               {{"url", server.url("/norvu-" + version + ".update")}, {"signature", signature_}}}}},
            {"norvu", {{"critical", true}, {"notes", {{"ko", "새 버전"}}}}}};
  }
  // A later route() on the same path gives it a new reply, which is how the failure tables swap in
  // each row.
  void serve_release(UpdateServer& server) {
    UpdateReply m;
    m.body = manifest(server).dump();
    m.content_type = "application/json";
    server.route("/update.json", m);
    UpdateReply p;
    p.body = package_;
    server.route("/norvu-2.2.5404.update", p);
  }

  // Options come by value because the proxy is cleared on this copy. Version 2.2.5403 is one below
  // the manifest's 2.2.5404, so a check offers the update. Limits are small so each failure row
  // ends in seconds: 64 * 1024 = 65536 bytes for the manifest, 1 << 20 = 1048576 for the package.
  UpdaterConfig config(const UpdateServer& server, platform::HttpClientOptions http) const {
    http.proxy = "";  // the loopback server, never a proxy of the machine's
    UpdaterConfig c;
    c.settings = {{"endpoints", {server.url("/update.json")}}, {"pubkey", pubkey()}};
    c.name = "norvu";
    c.version = "2.2.5403";
    const auto os = norvu_test::real_os();
    // Every exchange is made by a helper process started from the program's own binary with the
    // real OS's spawner and environment.
    c.http = platform::make_helper_http_client(
        {.program = NORVU_BINARY, .spawner = os.spawn, .env = os.env, .http = http});
    c.limits.connect_timeout = 2s;
    c.limits.low_speed_bytes = 1024;
    c.limits.low_speed_window = 1s;
    c.limits.check_deadline = 20s;
    c.limits.max_manifest_bytes = 64 * 1024;
    c.limits.max_package_bytes = 1 << 20;
    return c;
  }
  // Only this option lets plain http to the loopback server through; without it the builder
  // refuses http addresses, as the TLS test shows.
  UpdaterConfig loopback_config() const { return config(server_, {.allow_loopback_http = true}); }

  // Any failure is recorded as non-fatal and a default Update comes back, so callers check the
  // version before using it.
  Update offered(const UpdaterConfig& c) {
    auto u = UpdaterBuilder(c).build();
    EXPECT_TRUE(u.ok()) << u.error();
    auto got = u->check();
    EXPECT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && got->has_value() ? **got : Update{};
  }

  norvu_test::ScratchDir dir_{"norvu-updater"};
  std::string tool_;
  std::string package_;
  std::string signature_;
  UpdateServer server_;
};

// The header value holds a tab and non-ASCII text, so the raw request head shows whether it went
// out byte for byte on both exchanges.
TEST_F(UpdaterNetwork, TheChannelHeaderReachesTheServerOnTheManifestAndThePackage) {
  const std::string channel = "beta\tnight 베타";
  UpdaterBuilder b(loopback_config());
  ASSERT_TRUE(b.header(std::string(kChannelHeader), channel).ok());
  auto updater = b.build();
  ASSERT_TRUE(updater.ok()) << updater.error();
  auto got = updater->check();
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->has_value());
  const Update& u = **got;
  EXPECT_EQ(u.version, "2.2.5404");
  EXPECT_TRUE(u.extras.critical);
  EXPECT_EQ(u.extras.notes.at("ko"), "새 버전");

  const fs::path dest = path("norvu-2.2.5404.part");
  auto file = u.download(dest);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(*file, dest);
  EXPECT_EQ(norvu_test::read_file(dest), package_);
  // The finished package is readable and writable by its owner only, mode 0600.
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const auto manifest_req = server_.requests_for("/update.json");
  const auto package_req = server_.requests_for("/norvu-2.2.5404.update");
  ASSERT_EQ(manifest_req.size(), 1u);
  ASSERT_EQ(package_req.size(), 1u);
  for (const auto* r : {&manifest_req[0], &package_req[0]}) {
    EXPECT_NE(r->head.find("\r\nX-Norvu-Channel: " + channel + "\r\n"), std::string::npos)
        << "sent byte for byte:\n"
        << r->head;
    EXPECT_EQ(r->header("User-Agent"), "norvu/2.2.5403");
    EXPECT_EQ(r->method, "GET");
  }
  EXPECT_EQ(manifest_req[0].header("Accept"), "application/json");
  EXPECT_EQ(package_req[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(manifest_req[0].header("Accept-Encoding"), std::nullopt)
      << "the signed bytes are fetched as they are";
}

// The release over TLS, trusted only through the test CA; then the same server refused without it,
// plain http refused outright, and an https redirect to http not followed.
TEST_F(UpdaterNetwork, OverTlsOnlyWithATrustedCertificate) {
  const auto certs = norvu_test::make_test_certificates(dir_.path());
  UpdateServer tls(certs);
  serve_release(tls);

  // The production client, with the test CA as its only change.
  UpdaterConfig c = config(tls, {.ca_file = certs.ca});
  const Update u = offered(c);
  ASSERT_EQ(u.version, "2.2.5404");
  auto file = u.download(path("tls.part"));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(norvu_test::read_file(*file), package_);

  // The system's CAs do not know the test CA.
  auto untrusted = UpdaterBuilder(config(tls, {})).build();
  ASSERT_TRUE(untrusted.ok());
  // The refusal comes from check(), not build(): an https address is accepted until the connection
  // is tried.
  auto refused = untrusted->check();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("no secure connection to " + tls.url("/update.json")),
            std::string::npos)
      << refused.error();

  // Plain http is not fetched by the production client at all.
  auto plain = UpdaterBuilder(config(server_, {.ca_file = certs.ca})).build();
  // Without allow_loopback_http the http endpoint is refused when the updater is built, before any
  // request.
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(),
            server_.url("/update.json") + " is refused: only https addresses are fetched");

  // Nor through a redirect from https.
  UpdateReply moved;
  moved.status = 302;
  moved.headers = {{"Location", server_.url("/norvu-2.2.5404.update")}};
  tls.route("/moved", moved);
  // A copy of the offered update with only the address changed, so the signature is still the
  // right one.
  Update redirected = u;
  redirected.download_url = tls.url("/moved");
  auto r = redirected.download(path("moved.part"));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(path("moved.part")));
  // No request reached the plain server, so the download stopped at the redirect rather than after
  // fetching the bytes.
  EXPECT_TRUE(server_.requests_for("/norvu-2.2.5404.update").empty()) << r.error();
}

// The TCP connection is accepted but the TLS handshake never completes; that wait counts against
// connect_timeout, set to 1 s so the error text names it.
TEST_F(UpdaterNetwork, AStalledHandshakeIsAConnectTimeOut) {
  const auto certs = norvu_test::make_test_certificates(dir_.path());
  UpdateServer tls(certs);
  tls.stall_handshakes(true);
  UpdaterConfig c = config(tls, {.ca_file = certs.ca});
  c.limits.connect_timeout = 1s;
  auto updater = UpdaterBuilder(c).build();
  ASSERT_TRUE(updater.ok());
  auto got = updater->check();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "no connection to " + tls.url("/update.json") + " within 1 s");
}

// Every way an exchange can go wrong, on the manifest and on the package. No row may hang: each
// bound ends its exchange with an error that names it.
struct Failure {
  std::string name;
  UpdateReply reply;
  std::string error;  // with {url} for the address
  // Set only for the deadline row; it replaces the whole-exchange deadline for that row.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

// One table for both exchanges, sized by `cap`. trickle sends 10 bytes per 100 ms, 100 bytes/s,
// under the 1024 floor; steady sends 3000 per 100 ms, about 30000 bytes/s, so its 61440 bytes need
// about 2 s and only the 1.5 s deadline stops it. big is cap + 1, e.g. 65537 for the manifest.
std::vector<Failure> failures(std::uint64_t cap) {
  UpdateReply stall;
  stall.stall = true;
  UpdateReply trickle;
  trickle.body = std::string(40 * 1024, 'x');
  trickle.trickle_bytes = 10;
  trickle.trickle_every = 100ms;  // 100 bytes/s against a floor of 1024
  UpdateReply slow_head;
  slow_head.delay = 60s;
  UpdateReply big;
  big.filler = cap + 1;
  UpdateReply big_unannounced = big;
  big_unannounced.announce_length = false;
  UpdateReply not_found;
  not_found.status = 404;
  not_found.body = "not here";
  UpdateReply server_error;
  server_error.status = 500;
  UpdateReply cut;
  cut.filler = 20000;
  cut.cut_after = 5000;
  UpdateReply steady;  // fast enough for the floor, too slow for the deadline
  steady.filler = 60 * 1024;
  steady.trickle_bytes = 3000;
  steady.trickle_every = 100ms;
  const std::string too_large =
      "the answer from {url} is larger than " + std::to_string(cap) + " bytes";
  return {
      {"a server that never answers", stall, "{url} sent less than 1024 bytes/s for 1 s"},
      {"a server that answers late", slow_head, "{url} sent less than 1024 bytes/s for 1 s"},
      {"a trickling body", trickle, "{url} sent less than 1024 bytes/s for 1 s"},
      {"an announced oversize body", big, too_large},
      {"an unannounced oversize body", big_unannounced, too_large},
      {"404", not_found, "{url} answered HTTP 404"},
      {"500", server_error, "{url} answered HTTP 500"},
      {"a body cut short", cut, "the answer from {url} ended early: "},
      {"the overall deadline", steady, "{url} did not answer in full within 1.5 s", 1500ms},
  };
}

// Replaces only the first {url}, 5 characters long; text without the placeholder comes back as it
// is.
std::string with_url(std::string text, const std::string& url) {
  const auto at = text.find("{url}");
  return at == std::string::npos ? text : text.replace(at, 5, url);
}

// Each row routes the manifest path to its failure and builds a fresh updater; errors are matched
// with find, so rows ending in ": " accept whatever reason follows.
TEST_F(UpdaterNetwork, EveryBoundOfTheManifestExchangeEndsItWithItsOwnError) {
  const UpdaterConfig c = loopback_config();
  const std::string url = server_.url("/update.json");
  for (const auto& f : failures(c.limits.max_manifest_bytes)) {
    server_.route("/update.json", f.reply);
    UpdaterBuilder b(c);
    if (f.timeout) b.timeout(*f.timeout);
    auto updater = b.build();
    ASSERT_TRUE(updater.ok());
    auto got = updater->check();
    ASSERT_FALSE(got.ok()) << f.name;
    EXPECT_NE(got.error().find(with_url(f.error, url)), std::string::npos)
        << f.name << ": " << got.error();
  }
  // The server saw each client leave: nothing of ours is left waiting on it.
  EXPECT_TRUE(norvu_test::poll_until([&] { return server_.open_connections() == 0; }, 10s));
}

// One check, then every failure row and two signature rows against the package path, each on a
// copy of the offered update and one destination that must not exist after any failure.
TEST_F(UpdaterNetwork, APackageThatFailsAnyCheckIsRemovedAndNeverReturned) {
  const UpdaterConfig c = loopback_config();
  const Update u = offered(c);
  ASSERT_FALSE(u.version.empty());
  const std::string url = server_.url("/norvu-2.2.5404.update");
  const fs::path dest = path("norvu-2.2.5404.part");

  std::vector<Failure> rows = failures(c.limits.max_package_bytes);
  std::string flipped = package_;
  // Flipping the low bit of byte 1000 keeps the length, so only the signature tells the bytes
  // apart.
  flipped[1000] ^= 0x01;
  UpdateReply altered;
  altered.body = flipped;
  rows.push_back(
      {"an altered package", altered, "the package from {url} failed the signature check: "});
  UpdateReply longer;
  // 307218 bytes, still under the 1 MiB cap, so the signature check rejects it, not the size
  // bound.
  longer.body = package_ + "x";
  rows.push_back({"a package with a byte more", longer,
                  "the package from {url} failed the signature check: "});
  for (const auto& f : rows) {
    server_.route("/norvu-2.2.5404.update", f.reply);
    Update attempt = u;
    attempt.timeout = f.timeout;
    auto got = attempt.download(dest);
    ASSERT_FALSE(got.ok()) << f.name;
    EXPECT_NE(got.error().find(with_url(f.error, url)), std::string::npos)
        << f.name << ": " << got.error();
    EXPECT_FALSE(fs::exists(dest)) << f.name;
  }

  // The right bytes, signed by another key.
  write_file(path("other"), package_);
  Update other_key = u;
  other_key.signature = sign("b", "other");
  UpdateReply good;
  good.body = package_;
  server_.route("/norvu-2.2.5404.update", good);
  auto got = other_key.download(dest);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("failed the signature check"), std::string::npos) << got.error();
  EXPECT_FALSE(fs::exists(dest));

  // And the same download with the signature from the manifest.
  auto ok = u.download(dest);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(norvu_test::read_file(dest), package_);
}

// --- the install -------------------------------------------------------------------------------

class UpdaterInstall : public UpdaterNetwork {
 protected:
  struct Run {
    int code = -1;
    std::string out, err;
  };
  // The helper installs `package` with `signature`, staging under path("staging").
  Run install(const fs::path& package, const std::string& signature) {
    // The helper gets the staging folder, package, trusted key and signature as arguments;
    // NORVU_TEST_INSTALLER_RECORD tells the test installer where to write what it saw once
    // started.
    norvu_test::Child helper(
        {NORVU_INSTALL_HELPER, path("staging").string(), package.string(), pubkey(), signature},
        environment({"NORVU_TEST_INSTALLER_RECORD=" + record().string()}), dir_.path(),
        path("helper.out"), path("helper.err"));
    helper_pid_ = helper.pid();
    Run r;
    r.code = helper.wait_exit(30s).value_or(-1);
    r.out = norvu_test::read_file(path("helper.out"));
    r.err = norvu_test::read_file(path("helper.err"));
    return r;
  }
  fs::path record() const { return path("record.json"); }
  std::vector<fs::path> staged_folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path("staging"), ec)) out.push_back(e.path());
    return out;
  }

  pid_t helper_pid_ = -1;
};

// The helper checks the signed installer, stages a copy and starts it detached, then exits; the
// installer writes a record of its process state.
TEST_F(UpdaterInstall, TheInstallerRunsDetachedFromAPrivateCopyAfterTheProgramEnded) {
  fs::copy_file(NORVU_TEST_INSTALLER, path("installer"));
  const std::string sig = sign("a", "installer");
  const Run r = install(path("installer"), sig);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "before-exit\n") << "the log is flushed right before the end";

  // Polled because the record appears only after the helper has ended.
  ASSERT_TRUE(norvu_test::poll_until([&] { return fs::exists(record()); }, 20s))
      << "the installer never wrote its record";
  const Json rec = Json::parse(norvu_test::read_file(record()));
  EXPECT_TRUE(rec["starter_ended"].get<bool>()) << "it went on only once the program was gone";
  EXPECT_EQ(rec["sid"], rec["pid"]) << "a session of its own";
  EXPECT_EQ(rec["fds"], Json::array({0, 1, 2})) << "none of the program's descriptors";
  EXPECT_EQ(rec["stdio"], Json::array({"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_EQ(rec["cwd"], "/");
  // --wait-pid names the helper's own pid and --app its canonical path, followed by the versions
  // from the config and the manifest.
  EXPECT_EQ(rec["args"], Json::array({"--wait-pid", std::to_string(helper_pid_), "--app",
                                      fs::canonical(NORVU_INSTALL_HELPER).string(),
                                      "--from-version", "2.2.5403", "--to-version", "2.2.5404"}));
  const fs::path exe = rec["exe"].get<std::string>();
  EXPECT_EQ(exe.filename(), "norvu-installer");
  EXPECT_EQ(exe.parent_path().parent_path(), path("staging"));
  EXPECT_TRUE(exe.parent_path().filename().string().starts_with("installer-"));
  EXPECT_EQ(rec["exe_mode"], 0700);
  EXPECT_EQ(rec["dir_mode"], 0700);
  EXPECT_EQ(norvu_test::read_file(exe), norvu_test::read_file(path("installer")))
      << "the copy is the checked package";
}

// Each row must make the helper exit with 3, print nothing on stdout and leave no staged folder;
// no record ever appears, so no row started an installer.
TEST_F(UpdaterInstall, AnInstallerThatCannotBeUsedIsNeverStartedAndLeavesNoCopy) {
  fs::copy_file(NORVU_TEST_INSTALLER, path("installer"));
  // Signed, but not a program the system can start.
  write_file(path("not-a-program"), random_bytes(4096, 3));
  // owner_all makes the file executable, so it is the start itself that fails, after the copy was
  // staged.
  fs::permissions(path("not-a-program"), fs::perms::owner_all);
  const struct {
    std::string name;
    fs::path package;
    std::string signature;
    std::string error;
  } rows[] = {
      {"another file's signature", path("installer"), signature_,
       "the installer failed the signature check: "},
      {"another key's signature", path("installer"), sign("b", "installer"),
       "the installer failed the signature check: "},
      {"an older release's signature", path("installer"), sign("a", "installer", "2.2.5000"),
       "the installer failed the signature check: the signature is for version 2.2.5000, not "
       "2.2.5404"},
      {"not a program", path("not-a-program"), sign("a", "not-a-program"),
       "cannot start the installer " + path("staging").string() + "/installer-"},
      {"no package", path("missing"), signature_,
       "cannot read the update package " + path("missing").string()},
  };
  for (const auto& row : rows) {
    const Run r = install(row.package, row.signature);
    EXPECT_EQ(r.code, 3) << row.name << ": " << r.err;
    EXPECT_NE(r.err.find(row.error), std::string::npos) << row.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << row.name;
    EXPECT_TRUE(staged_folders().empty()) << row.name;
  }
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace norvu_lib::update
