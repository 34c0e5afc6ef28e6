// The six tool packages fetched and installed at the same time, one thread each (as the program
// does), against the same six one after another. The packages are signed zips of about 24 MB each
// (incompressible binaries, compressible text, a few hundred small files) served by a loopback
// package server and fetched with the system curl; every run starts from an empty resources
// folder. Median and best wall time of each way, alternating which goes first. --short: one run
// with packages of about 1 MB.
//   provision_bench [runs (3)] [work folder] [--short]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef NORVU_BENCH_HAS_TEST_SUPPORT
#include "bench_support.h"
#include "common/log.h"
#include "platform/posix/os_services.h"
#include "support/package_server.h"
#include "tool_packages/provision.h"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

#ifdef NORVU_BENCH_HAS_TEST_SUPPORT
namespace {

namespace res = norvu_lib::resources;
using norvu_bench::median;
using norvu_bench::run;

// Each package's zip holds its marker beside the bulk, so the install completes as in the program.
constexpr const char* kMaker = R"(
import random, sys, zipfile
out, marker, seed, scale = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11)))
         for _ in range(3000)]
def text(n):
    parts, size = [], 0
    while size < n:
        line = b" ".join(rng.choice(words) for _ in range(rng.randint(3, 14))) + b"\n"
        parts.append(line); size += len(line)
    return b"".join(parts)[:n]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    if marker.endswith("/"):
        z.writestr(zipfile.ZipInfo(marker), b"")
    else:
        z.writestr(marker, b"#!/bin/sh\n")
    for i in range(3):
        z.writestr("bin/tool%d" % i, rng.randbytes((4 << 20) // scale))
    for i in range(4):
        z.writestr("share/data%d.txt" % i, text((6 << 20) // scale))
    for i in range(400 // scale):
        z.writestr("lib/m%02d/f%03d.py" % (i % 20, i), text(rng.randint(500, 20000)))
)";

void settle(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  norvu_lib::log::init({.file = {}, .to_stdout = false});
  bool short_run = false;
  const auto rest = norvu_bench::arguments(argc, argv, &short_run);
  int runs = short_run ? 1 : 3;
  if (!rest.empty()) runs = std::max(1, std::atoi(rest[0].c_str()));
  const fs::path work =
      rest.size() > 1 ? fs::path(rest[1]) : fs::temp_directory_path() / "norvu-provision-bench";
  const fs::path zips = work / (short_run ? "zips-short" : "zips");
  fs::create_directories(zips);
  norvu_test::PackageServer server;
  const norvu_test::ReleaseKit kit;
  const fs::path maker = work / "make_package.py";
  std::ofstream(maker) << kMaker;
  double total = 0;
  int seed = 1;
  for (const auto& p : res::kToolPackages) {
    const fs::path zip = zips / p.zip_name;
    std::string marker(std::string_view(p.marker_path).substr(p.extract_dir.size() + 1));
    if (p.marker_path.ends_with("site-packages")) marker += "/";
    if (!fs::exists(zip)) {
      std::printf("making %s ...\n", zip.c_str());
      if (run({"/usr/bin/python3", maker.string(), zip.string(), marker, std::to_string(seed),
               short_run ? "20" : "1"}) != 0) {
        std::fprintf(stderr, "python3 could not make %s\n", zip.c_str());
        return 1;
      }
    }
    ++seed;
    total += static_cast<double>(fs::file_size(zip));
    server.serve_bytes(p.download_name, norvu_test::read_file(zip));
    server.serve_bytes(std::string(p.download_name) + ".minisig", kit.signature_text(zip));
  }
  std::printf("six packages, %.1f MB in all\n", total / 1e6);

  const fs::path folder = work / "resources";
  res::ProvisionConfig config;
  config.source = res::PackageSource{server.resources_url(), kit.pubkey()};
  res::Provisioner provisioner(norvu_lib::platform::posix::process_services(environ), config);
  auto nothing = [](const std::string&, const std::string&) {};
  auto check = [&] {
    if (res::any_marker_missing(folder)) {
      std::fprintf(stderr, "a package was not installed\n");
      std::exit(1);
    }
  };
  auto at_once = [&] {
    settle(folder);
    auto t0 = Clock::now();
    provisioner.prepare_all_packages(folder, nothing);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    check();
    return s;
  };
  auto in_turn = [&] {
    settle(folder);
    auto t0 = Clock::now();
    for (const auto& p : res::kToolPackages) provisioner.prepare_package(folder, p, nothing);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    check();
    return s;
  };
  const auto [parallel, serial] = norvu_bench::take_turns(runs, at_once, in_turn);
  fs::remove_all(folder);
  std::printf("at the same time   wall median %6.3f s  best %6.3f s\n", median(parallel),
              *std::min_element(parallel.begin(), parallel.end()));
  std::printf("one after another  wall median %6.3f s  best %6.3f s\n", median(serial),
              *std::min_element(serial.begin(), serial.end()));
  std::printf("wall ratio (median, one after another / at the same time): %.2f\n",
              median(serial) / median(parallel));
  return 0;
}

#else

int main() {
  std::fprintf(stderr, "provision_bench needs the test support (configure with the tests)\n");
  return 1;
}

#endif
