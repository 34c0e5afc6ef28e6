// Unpacking a tool package of about 300 MB in process against `bsdtar -xf` on the same file, side
// by side. The archive mixes what tool packages hold: incompressible binaries (deflated and
// stored), large compressible files and a few thousand small text files in nested folders. It is
// made once in a temporary folder and kept there for later runs. Runs alternate between the two,
// each into a fresh folder after the previous output was removed and flushed; the page cache holds
// the archive for both. Median and best of the wall time and of the processor time (user +
// system), the latter steadier on a machine shared with other work.
//   unpack_bench [runs] [work folder]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "resources/unpack.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

using norvu_bench::cpu_seconds;
using norvu_bench::median;
using norvu_bench::run;

// Deterministic content so that every run of the benchmark measures the same archive.
constexpr const char* kMaker = R"(
import random, sys, zipfile
rng = random.Random(20240506)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11)))
         for _ in range(4000)]
def text(n):
    out, size = [], 0
    while size < n:
        line = b" ".join(rng.choice(words) for _ in range(rng.randint(3, 14))) + b"\n"
        out.append(line); size += len(line)
    return b"".join(out)[:n]
with zipfile.ZipFile(sys.argv[1] + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(30):
        z.writestr("bin/tool%02d" % i, rng.randbytes(5 << 20))
    for i in range(10):
        z.writestr("lib/blob%02d.bin" % i, rng.randbytes(4 << 20), zipfile.ZIP_STORED)
    for i in range(16):
        z.writestr("share/data%02d.txt" % i, text(12 << 20))
    for i in range(3000):
        z.writestr("pkgs/p%02d/m%03d/f%04d.py" % (i % 40, i % 97, i), text(rng.randint(500, 40000)))
)";

double own_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// Writes the previous run's output back and drops it, so that its writeback does not slow the next.
void settle(const fs::path& dir) {
  fs::remove_all(dir);
  int fd = ::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Timing {
  double wall;
  double cpu;
};

void report(const char* name, const std::vector<Timing>& t) {
  std::vector<double> wall, cpu;
  for (const auto& x : t) {
    wall.push_back(x.wall);
    cpu.push_back(x.cpu);
  }
  std::printf("%-16s wall median %6.3f s  best %6.3f s   cpu median %6.3f s  best %6.3f s\n", name,
              median(wall), *std::min_element(wall.begin(), wall.end()), median(cpu),
              *std::min_element(cpu.begin(), cpu.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path work =
      argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "norvu-unpack-bench";
  const char* bsdtar = "/usr/bin/bsdtar";
  if (!fs::exists(bsdtar)) {
    std::fprintf(stderr, "bsdtar is missing (Debian package libarchive-tools)\n");
    return 1;
  }
  fs::create_directories(work);
  const fs::path zip = work / "package.zip";
  if (!fs::exists(zip)) {
    std::printf("making %s ...\n", zip.c_str());
    const fs::path maker = work / "make_package.py";
    std::ofstream(maker) << kMaker;
    if (run({"/usr/bin/python3", maker.string(), zip.string()}) != 0) {
      std::fprintf(stderr, "python3 could not make the archive\n");
      return 1;
    }
    fs::rename(zip.string() + ".tmp", zip);
  }
  std::printf("archive: %.1f MB\n", static_cast<double>(fs::file_size(zip)) / 1e6);

  const fs::path ours = work / "ours";
  const fs::path theirs = work / "bsdtar";
  auto time_ours = [&]() -> Timing {
    settle(ours);
    const double cpu0 = own_cpu_seconds();
    auto t0 = Clock::now();
    auto r = norvu_lib::resources::unpack_package(zip, ours);
    const Timing t{seconds_since(t0), own_cpu_seconds() - cpu0};
    if (!r) {
      std::fprintf(stderr, "unpack_package: %s\n", r.error().c_str());
      std::exit(1);
    }
    return t;
  };
  auto time_theirs = [&]() -> Timing {
    settle(theirs);
    fs::create_directories(theirs);
    double cpu = 0;
    auto t0 = Clock::now();
    if (run({bsdtar, "-xf", zip.string(), "-C", theirs.string()}, &cpu) != 0) {
      std::fprintf(stderr, "bsdtar failed\n");
      std::exit(1);
    }
    return {seconds_since(t0), cpu};
  };
  // The unmeasured round puts the archive in the page cache and pages the code in.
  const auto [t_ours, t_theirs] = norvu_bench::take_turns(runs, time_ours, time_theirs);
  settle(ours);
  settle(theirs);
  report("unpack_package", t_ours);
  report("bsdtar -xf", t_theirs);
  auto wall = [](const std::vector<Timing>& t) {
    std::vector<double> v;
    for (const auto& x : t) v.push_back(x.wall);
    return median(v);
  };
  std::printf("wall ratio (median, unpack_package / bsdtar): %.3f\n",
              wall(t_ours) / wall(t_theirs));
  return 0;
}
