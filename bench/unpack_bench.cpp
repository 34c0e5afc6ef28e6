// Unpacking a tool package of about 300 MB in process against `bsdtar -xf` (the same library as
// ours) and `unzip` (another implementation) on the same file, side by side. The archive mixes what
// tool packages hold: incompressible binaries (deflated and stored), large compressible files and a
// few thousand small text files in nested folders. It is made once in a temporary folder and kept
// there for later runs. Runs take turns going first, each into a fresh folder after the previous
// output was removed and flushed; the page cache holds the archive for all. Median and best of the
// wall time and of the processor time (user + system), the latter steadier on a machine shared with
// other work, and the peak memory: ours the growth of this process's peak, the tools' their own
// peak. --short unpacks an archive of about 6 MB of the same kinds of files, once.
//   unpack_bench [runs] [work folder] [--short]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tool_packages/unpack.h"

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
scale = int(sys.argv[2])  # the sizes and counts are divided by it
with zipfile.ZipFile(sys.argv[1] + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(30):
        z.writestr("bin/tool%02d" % i, rng.randbytes((5 << 20) // scale))
    for i in range(10):
        z.writestr("lib/blob%02d.bin" % i, rng.randbytes((4 << 20) // scale), zipfile.ZIP_STORED)
    for i in range(16):
        z.writestr("share/data%02d.txt" % i, text((12 << 20) // scale))
    for i in range(3000 // scale):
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

struct Timing {
  double wall = 0;
  double cpu = 0;
  double peak_mb = 0;
};

void report(const std::string& name, const std::vector<Timing>& t) {
  std::vector<double> wall, cpu, peak;
  for (const auto& x : t) {
    wall.push_back(x.wall);
    cpu.push_back(x.cpu);
    peak.push_back(x.peak_mb);
  }
  std::printf(
      "%-16s wall median %6.3f s  best %6.3f s   cpu median %6.3f s  best %6.3f s   peak memory "
      "%6.1f MB\n",
      name.c_str(), median(wall), *std::min_element(wall.begin(), wall.end()), median(cpu),
      *std::min_element(cpu.begin(), cpu.end()), *std::max_element(peak.begin(), peak.end()));
}

double wall_median(const std::vector<Timing>& t) {
  std::vector<double> v;
  for (const auto& x : t) v.push_back(x.wall);
  return median(v);
}

}  // namespace

int main(int argc, char** argv) {
  bool short_run = false;
  const auto rest = norvu_bench::arguments(argc, argv, &short_run);
  int runs = short_run ? 1 : 5;
  if (!rest.empty()) runs = std::max(1, std::atoi(rest[0].c_str()));
  const fs::path work =
      rest.size() > 1 ? fs::path(rest[1]) : fs::temp_directory_path() / "norvu-unpack-bench";
  const std::string bsdtar = "/usr/bin/bsdtar", unzip = "/usr/bin/unzip";
  for (const auto& [tool, package] : {std::pair{bsdtar, "libarchive-tools"}, {unzip, "unzip"}}) {
    if (!fs::exists(tool)) {
      std::fprintf(stderr, "%s is missing (Debian package %s)\n", tool.c_str(), package);
      return 1;
    }
  }
  fs::create_directories(work);
  const fs::path zip = work / (short_run ? "package-short.zip" : "package.zip");
  if (!fs::exists(zip)) {
    std::printf("making %s ...\n", zip.c_str());
    const fs::path maker = work / "make_package.py";
    std::ofstream(maker) << kMaker;
    if (run({"/usr/bin/python3", maker.string(), zip.string(), short_run ? "50" : "1"}) != 0) {
      std::fprintf(stderr, "python3 could not make the archive\n");
      return 1;
    }
    fs::rename(zip.string() + ".tmp", zip);
  }
  std::printf("archive: %.1f MB\n", static_cast<double>(fs::file_size(zip)) / 1e6);

  struct Way {
    std::string name;
    std::function<Timing(const fs::path&)> unpack;
  };
  const std::vector<Way> ways = {
      {"unpack_package",
       [&](const fs::path& out) {
         Timing t;
         const double cpu0 = own_cpu_seconds();
         const auto t0 = Clock::now();
         norvu_lib::Status done;
         const long grown = norvu_bench::own_peak_growth_kb(
             [&] { done = norvu_lib::resources::unpack_package(zip, out); });
         t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
         t.cpu = own_cpu_seconds() - cpu0;
         t.peak_mb = static_cast<double>(grown) / 1024.0;
         if (!done) {
           std::fprintf(stderr, "unpack_package: %s\n", done.error().c_str());
           std::exit(1);
         }
         return t;
       }},
      {"bsdtar -xf",
       [&](const fs::path& out) {
         fs::create_directories(out);
         auto m = norvu_bench::run_measured({bsdtar, "-xf", zip.string(), "-C", out.string()},
                                            work.string());
         if (m.code != 0 || m.peak_kb < 0) {
           std::fprintf(stderr, "bsdtar failed (%d)\n", m.code);
           std::exit(1);
         }
         return Timing{m.wall, m.cpu, static_cast<double>(m.peak_kb) / 1024.0};
       }},
      {"unzip -q",
       [&](const fs::path& out) {
         auto m = norvu_bench::run_measured({unzip, "-q", zip.string(), "-d", out.string()},
                                            work.string());
         if (m.code != 0 || m.peak_kb < 0) {
           std::fprintf(stderr, "unzip failed (%d)\n", m.code);
           std::exit(1);
         }
         return Timing{m.wall, m.cpu, static_cast<double>(m.peak_kb) / 1024.0};
       }},
  };
  // One unmeasured round puts the archive in the page cache and pages the code in; then each
  // round starts with the next way.
  std::vector<std::vector<Timing>> got(ways.size());
  for (int r = -1; r < runs; ++r) {
    for (std::size_t j = 0; j < ways.size(); ++j) {
      const std::size_t k = (j + static_cast<std::size_t>(r + 1)) % ways.size();
      const fs::path out = work / ("out-" + std::to_string(k));
      settle(out);
      Timing t = ways[k].unpack(out);
      if (r >= 0) got[k].push_back(t);
    }
  }
  for (std::size_t k = 0; k < ways.size(); ++k) {
    settle(work / ("out-" + std::to_string(k)));
    report(ways[k].name, got[k]);
  }
  std::printf("wall ratio (median): unpack_package / bsdtar %.3f, unpack_package / unzip %.3f\n",
              wall_median(got[0]) / wall_median(got[1]), wall_median(got[0]) / wall_median(got[2]));
  return 0;
}
