// Tool packages fetched for real: the system curl against a loopback package server serving
// signed zips. Six downloads at once, and one row per fault (server errors, cut and corrupt
// downloads, bad or missing signatures, unsafe archives, the program killed while it downloads or
// unpacks), each followed by the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "resources/provision.h"
#include "resources/unpack.h"
#include "support/engine_control.h"
#include "support/own_environment.h"
#include "support/package_server.h"
#include "tool_env/tool_env.h"

namespace {

namespace fs = std::filesystem;
namespace res = norvu_lib::resources;
using namespace norvu_test;
using namespace norvu_test::zip_fixture;

// The rows below serve the signature under the literal name "ffmpeg.zip.minisig" beside kFfmpeg's
// download, so this entry must stay the package with that download.
const res::ToolPackage& kFfmpeg = res::kToolPackages[3];
const res::ToolPackage& kPython = res::kToolPackages[0];

class PackageDownloads : public ::testing::Test {
 protected:
  // Log lines are collected under mu_, because logged() reads them while the capture callback may
  // still add more.
  void SetUp() override {
    fs::create_directories(res_);
    norvu_lib::log::set_capture(
        [this](norvu_lib::log::Level, std::string_view, std::string_view message) {
          std::lock_guard lock(mu_);
          log_.emplace_back(message);
        });
  }
  // The capture is removed so later tests never call into a fixture that no longer exists.
  void TearDown() override { norvu_lib::log::set_capture(nullptr); }

  // Each call builds a new provisioner against the fixture's server and its public key; sleep
  // returns at once so no wait costs time, and the resources folder is always res_.
  res::Provisioner provisioner() {
    res::ProvisionConfig c;
    c.source = res::PackageSource{packages_.server().resources_url(), packages_.kit().pubkey()};
    c.sleep = [](std::chrono::milliseconds) {};
    c.resources = [this]() -> norvu_lib::Result<fs::path> { return res_; };
    return res::Provisioner(c);
  }

  // The statuses of one package's preparation.
  std::vector<std::string> prepare(const res::ToolPackage& package) {
    std::vector<std::string> statuses;
    std::mutex mu;
    provisioner().prepare_package(res_, package, [&](const std::string&, const std::string& s) {
      std::lock_guard lock(mu);
      statuses.push_back(s);
    });
    return statuses;
  }

  bool logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  // Nothing of the package under its name, its signature's or a download's.
  void expect_no_download_left(const res::ToolPackage& p) {
    for (const char* suffix : {"", ".part", ".minisig", ".minisig.part"}) {
      EXPECT_FALSE(fs::exists(res_ / (std::string(p.zip_name) + suffix))) << suffix;
    }
  }

  // dir_ is declared before res_, which is built from dir_.path(), so the order of these fields
  // must not change.
  PackageFixture packages_;
  ScratchDir dir_{"norvu-downloads"};
  fs::path res_ = dir_.path() / "app" / "resources";
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(PackageDownloads, SixPackagesAreFetchedAtTheSameTime) {
  // Each zip is answered only once all six were asked for: one after another would fail.
  packages_.serve_all(6);
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> statuses;
  // The call returns the seconds it took; 20 s only catches downloads that ran one after another
  // instead of together.
  const uint64_t seconds = provisioner().prepare_all_packages(
      res_, [&](const std::string& name, const std::string& status) {
        std::lock_guard lock(mu);
        statuses[name].push_back(status);
      });
  EXPECT_LT(seconds, 20u);
  ASSERT_EQ(statuses.size(), 6u);
  for (const auto& p : res::kToolPackages) {
    EXPECT_EQ(statuses[std::string(p.display_name)],
              (std::vector<std::string>{"downloading", "extracting", "done"}))
        << p.display_name;
    EXPECT_TRUE(fs::exists(res_ / p.marker_path)) << p.marker_path;
    expect_no_download_left(p);
    // One request each for the zip and its signature means no download was repeated.
    EXPECT_EQ(packages_.server().requests_of(p.download_name), 1u);
    EXPECT_EQ(packages_.server().requests_of(std::string(p.download_name) + ".minisig"), 1u);
  }
  // The unpacked file keeps its exact bytes, so content came through the zip unchanged.
  EXPECT_EQ(read_file(res_ / "PortableGit/cmd/git"), "#!/bin/sh\necho cmd/git\n");
  EXPECT_FALSE(res::any_marker_missing(res_));
}

// The workspace is the engine's tools' home, not curl's: a configuration file planted there (here
// one that would make curl write a trace file) is never read by the downloads.
TEST_F(PackageDownloads, CurlReadsNoConfigurationFromTheWorkspace) {
  // HOME points to an empty folder, so the only .curlrc on offer is the one planted in the
  // workspace.
  const fs::path home = dir_.path() / "home";
  const fs::path workspace = dir_.path() / "workspace";
  const fs::path trace = dir_.path() / "curlrc-was-read";
  fs::create_directories(home);
  fs::create_directories(workspace);
  std::ofstream(workspace / ".curlrc") << "trace-ascii = \"" << trace.string() << "\"\n";
  norvu_test::OwnEnvironment env({{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}});
  // The environment setup writes to stderr; it is captured and thrown away so it does not clutter
  // the test output.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(norvu_lib::tool_env::setup_shell_env_in(res_, workspace.string()).ok());
  (void)testing::internal::GetCapturedStderr();
  packages_.serve_all();
  EXPECT_EQ(prepare(kFfmpeg), (std::vector<std::string>{"downloading", "extracting", "done"}));
  // The planted configuration would have created the trace file, so its absence shows curl never
  // read it.
  EXPECT_FALSE(fs::exists(trace));
}

TEST_F(PackageDownloads, EveryFaultEndsInErrorLeavesNothingAndTheNextStartFetchesAgain) {
  const std::string good_zip = packages_.zip_bytes(kFfmpeg);
  const std::string good_sig = packages_.signature(kFfmpeg);
  // The zip from signed_zip is replaced by 4096 'Z' bytes, and the garbage file is signed with the
  // kit's key, so its signature checks out while unpacking fails.
  auto [garbage_zip, garbage_sig] = packages_.signed_zip("garbage.zip", {});
  garbage_zip = std::string(4096, 'Z');  // bytes that are no zip
  {
    std::ofstream(packages_.dir() / "garbage") << garbage_zip;
    garbage_sig = packages_.kit().signature_text(packages_.dir() / "garbage");
  }
  std::ofstream(packages_.dir() / "ffmpeg-copy.zip", std::ios::binary) << good_zip;
  // The same good zip signed under another name in the kit, so the bytes match but the key does
  // not.
  const std::string foreign_sig =
      packages_.kit().signature_text(packages_.dir() / "ffmpeg-copy.zip", "b");

  struct Row {
    const char* what;
    UpdateReply zip;
    UpdateReply sig;
    std::vector<std::string> statuses;
    const char* log;
  };
  auto reply = [](std::string body) {
    UpdateReply r;
    r.body = std::move(body);
    return r;
  };
  // Two 404 replies: missing has no body and stands for an absent signature, while server_error
  // carries a body and stands for the zip.
  UpdateReply missing;
  missing.status = 404;
  UpdateReply cut = reply(good_zip);
  // The server stops after half the zip's bytes.
  cut.cut_after = good_zip.size() / 2;
  UpdateReply server_error;
  server_error.status = 404;
  server_error.body = "no such package";
  // Rows with a null log are signature failures; their log line is matched by its prefix alone,
  // since the text after the prefix varies.
  const Row rows[] = {
      {"404",
       server_error,
       reply(good_sig),
       {"downloading", "error"},
       "[RESOURCE] ffmpeg 다운로드 실패"},
      {"connection cut mid-body",
       cut,
       reply(good_sig),
       {"downloading", "error"},
       "[RESOURCE] ffmpeg 다운로드 실패"},
      {"no signature on the server",
       reply(good_zip),
       missing,
       {"downloading", "error"},
       "[RESOURCE] ffmpeg 다운로드 실패"},
      {"signed with another key",
       reply(good_zip),
       reply(foreign_sig),
       {"downloading", "error"},
       nullptr},
      {"changed after signing",
       reply(good_zip + "tail"),
       reply(good_sig),
       {"downloading", "error"},
       nullptr},
      {"signature text damaged",
       reply(good_zip),
       reply("untrusted comment: x\nnot base64\n"),
       {"downloading", "error"},
       nullptr},
      {"a corrupt zip, properly signed",
       reply(garbage_zip),
       reply(garbage_sig),
       {"downloading", "extracting", "error"},
       "[RESOURCE] ffmpeg 해제 실패"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from an empty resources folder, so no file left by an earlier row can change
    // its outcome.
    fs::remove_all(res_);
    fs::create_directories(res_);
    packages_.server().serve(kFfmpeg.download_name, row.zip);
    packages_.server().serve("ffmpeg.zip.minisig", row.sig);
    // Counted before the failing run: a later count of asked + 2 means one zip request from the
    // failing run and one from the next start, so the fault left nothing that let the next start
    // skip the download.
    const std::size_t asked = packages_.server().requests_of("ffmpeg.zip");

    EXPECT_EQ(prepare(kFfmpeg), row.statuses);
    expect_no_download_left(kFfmpeg);
    EXPECT_FALSE(fs::exists(res_ / kFfmpeg.extract_dir)) << "nothing of it is unpacked";
    if (row.log != nullptr) {
      EXPECT_TRUE(logged(row.log));
    } else {
      EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [](const std::string& l) {
        return l.rfind("[RESOURCE] ffmpeg 서명 확인 실패: ", 0) == 0;
      }));
    }

    // The next start.
    packages_.server().serve(kFfmpeg.download_name, reply(good_zip));
    packages_.server().serve("ffmpeg.zip.minisig", reply(good_sig));
    EXPECT_EQ(prepare(kFfmpeg), (std::vector<std::string>{"downloading", "extracting", "done"}));
    EXPECT_EQ(packages_.server().requests_of("ffmpeg.zip"), asked + 2) << "fetched again";
    EXPECT_TRUE(fs::exists(res_ / kFfmpeg.marker_path));
    expect_no_download_left(kFfmpeg);
  }
}

// Archives that try to write outside the package folder must end in error, and a search of the
// whole scratch tree must find no path containing "evil"; set-id bits are dropped while the rest
// of the archive still installs.
TEST_F(PackageDownloads, UnsafeArchivesWriteNothingOutsideAndNoSetIdBits) {
  struct Row {
    const char* what;
    std::vector<ZipRow> rows;
    std::vector<std::string> statuses;
  };
  const Row rows[] = {
      {"a name that climbs out",
       {file_entry("ffmpeg", "x", kExec), file_entry("../evil", "evil")},
       {"downloading", "extracting", "error"}},
      {"an absolute name",
       {file_entry("ffmpeg", "x", kExec), file_entry("/evil", "evil")},
       {"downloading", "extracting", "error"}},
      {"a link out of the folder",
       {file_entry("ffmpeg", "x", kExec), link_entry("evil", "../../evil")},
       {"downloading", "extracting", "error"}},
      {"a file through a link out of the folder",
       {link_entry("up", ".."), file_entry("up/evil", "evil"), file_entry("ffmpeg", "x")},
       {"downloading", "extracting", "error"}},
      {"set-user-id and set-group-id files",
       {file_entry("ffmpeg", "x", 0106755), file_entry("tool", "x", 0102755)},
       {"downloading", "extracting", "done"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The whole app folder is removed, so the snapshot below sees only what this row wrote.
    fs::remove_all(dir_.path() / "app");
    fs::create_directories(res_);
    // A counter gives each row's archive its own file name on the server's side.
    auto [zip, sig] = packages_.signed_zip("unsafe-" + std::to_string(++n) + ".zip", row.rows);
    packages_.server().serve_bytes(kFfmpeg.download_name, zip);
    packages_.server().serve_bytes("ffmpeg.zip.minisig", sig);
    EXPECT_EQ(prepare(kFfmpeg), row.statuses);
    const auto everything = snapshot(dir_.path());
    for (const auto& [path, what] : everything) {
      EXPECT_EQ(path.find("evil"), std::string::npos) << path << " " << what;
    }
    EXPECT_EQ(special_bits(dir_.path()), std::vector<std::string>{});
    expect_no_download_left(kFfmpeg);
    // The marker exists exactly when the preparation ended in "done".
    EXPECT_EQ(fs::exists(res_ / kFfmpeg.marker_path), row.statuses.back() == "done");
  }
}

// Runs fn in a forked child, the program as a test can kill it; answers how the child ended.
int in_child(const std::function<void()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The zip and its signature are placed in res_ beforehand, so preparation starts at unpacking; the
// child kills itself at the first step of the named kind, and the next start must finish the
// package without downloading again.
TEST_F(PackageDownloads, AProgramKilledWhileItUnpacksCompletesThePackageAtTheNextStart) {
  struct Row {
    const char* what;
    const res::ToolPackage* package;
    const char* step;  // killed at the first step of this kind
  } rows[] = {
      {"a new folder, while entries are unpacked", &kFfmpeg, "unpacked"},
      {"a shared folder, while entries are moved into it", &kPython, "moved"},
  };
  packages_.serve_all();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(res_);
    const res::ToolPackage& p = *row.package;
    // A file already present in python-embed/Lib; the last check requires it to survive both the
    // cut unpack and the completed one.
    fs::create_directories(res_ / "python-embed" / "Lib");
    std::ofstream(res_ / "python-embed" / "Lib" / "os.py") << "shipped";
    std::ofstream(res_ / p.zip_name, std::ios::binary) << packages_.zip_bytes(p);
    std::ofstream(res_ / (std::string(p.zip_name) + ".minisig")) << packages_.signature(p);

    const int status = in_child([&] {
      res::set_unpack_observer_for_tests([&](std::string_view step) {
        // SIGKILL runs no cleanup, so whatever is on disk at this moment is what the next start
        // finds.
        if (step == row.step) ::kill(::getpid(), SIGKILL);
      });
      (void)prepare(p);
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "it was not killed";
    EXPECT_FALSE(res::package_installed(res_, p)) << "a cut unpack is not an installation";
    EXPECT_TRUE(fs::exists(res_ / p.zip_name)) << "the zip stays for the next start";

    // No "downloading" status: the zip left in place is unpacked again.
    EXPECT_EQ(prepare(p), (std::vector<std::string>{"extracting", "done"}));
    EXPECT_TRUE(res::package_installed(res_, p));
    expect_no_download_left(p);
    EXPECT_EQ(read_file(res_ / "python-embed" / "Lib" / "os.py"), "shipped");
  }
}

// Our own curl children: those whose command line names this file.
std::vector<pid_t> curls_writing(const fs::path& file) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only numeric entries in /proc are processes; names such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(file.string()) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(PackageDownloads, AProgramKilledWhileItDownloadsTakesItsCurlAlongAndLeavesNoZip) {
  const std::string zip = packages_.zip_bytes(kFfmpeg);
  UpdateReply slow;
  slow.body = zip;
  // Minutes for the whole zip: the download surely still runs when the program is killed.
  slow.trickle_bytes = 1;
  slow.trickle_every = std::chrono::milliseconds(500);
  packages_.server().serve(kFfmpeg.download_name, slow);
  packages_.server().serve_bytes("ffmpeg.zip.minisig", packages_.signature(kFfmpeg));
  const fs::path part = res_ / "ffmpeg.zip.part";

  // The program runs in its own forked process so it can be killed with SIGKILL, which leaves it
  // no chance to clean up.
  const pid_t program = ::fork();
  if (program == 0) {
    (void)prepare(kFfmpeg);
    ::_exit(0);
  }
  // curl makes the file once the first bytes of the body have come.
  ASSERT_TRUE(poll_until([&] { return fs::exists(part) && curls_writing(part).size() == 1; }, 20s))
      << "the download never began";
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  // The program's SIGKILL must also end its curl within 5 s; a curl still writing the part file
  // means it outlived its program.
  EXPECT_TRUE(poll_until([&] { return curls_writing(part).empty(); }, 5s))
      << "curl outlived the program";
  // Only a finished download gets the zip's name, so a cut one never looks complete to the next
  // start.
  EXPECT_FALSE(fs::exists(res_ / kFfmpeg.zip_name)) << "a cut download never has the zip's name";
  EXPECT_FALSE(res::package_installed(res_, kFfmpeg));

  packages_.server().serve_bytes(kFfmpeg.download_name, zip);
  // The next start serves the whole zip at once and must run the full cycle, leaving no partial
  // file behind.
  EXPECT_EQ(prepare(kFfmpeg), (std::vector<std::string>{"downloading", "extracting", "done"}));
  expect_no_download_left(kFfmpeg);
}

}  // namespace
