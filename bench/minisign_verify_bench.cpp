// Checking a large package's minisign signature: our verify_file against `minisign -V` on the same
// file and key, side by side, for a prehashed and a legacy signature. The file is read once first,
// so both sides read it from the page cache. The tool's memory is its own peak resident set, read
// as it exits. Targets: our wall time within 1.1x of the tool's, our peak memory growth under 16
// MB.
//   minisign_verify_bench [megabytes (200)] [runs (5)] [--short]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/minisign.h"
#include "platform/posix/os_services.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ms = norvu_lib::minisign;
using Clock = std::chrono::steady_clock;

struct Memory {
  double hwm_growth_mb = 0;   // peak resident set above the start (VmHWM, reset first)
  double anon_growth_mb = 0;  // highest anonymous (heap, stack) growth seen by a sampler
  double file_growth_mb = 0;  // highest file-backed growth seen (mapped page cache)
};

using norvu_bench::Measured;
using norvu_bench::median;

Measured run_tool(const std::vector<std::string>& args, const fs::path& cwd) {
  return norvu_bench::run_measured(args, cwd.string());
}

long status_kb(const char* field) {
  return norvu_bench::status_kb("/proc/self/status", field);
}

}  // namespace

int main(int argc, char** argv) {
  long megabytes = 200;
  int runs = 5;
  std::vector<long> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--short") {
      megabytes = 8;
      runs = 1;
    } else {
      numbers.push_back(std::atol(argv[i]));
    }
  }
  if (numbers.size() > 0) megabytes = std::max(1L, numbers[0]);
  if (numbers.size() > 1) runs = static_cast<int>(std::max(1L, numbers[1]));
  const char* path_list = std::getenv("PATH");
  const auto found = norvu_lib::platform::posix::PosixSpawner().find_in_path(
      "minisign", path_list ? path_list : "/usr/bin:/bin");
  if (!found) {
    std::fprintf(stderr, "minisign is not installed (scripts/setup.sh installs it)\n");
    return 1;
  }
  const std::string tool = found->string();

  std::string pattern = (fs::temp_directory_path() / "norvu-minisign-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};

  if (run_tool({tool, "-G", "-W", "-p", "k.pub", "-s", "k.key"}, dir).code != 0) {
    std::fprintf(stderr, "minisign -G failed\n");
    return 1;
  }
  {
    std::ofstream out(dir / "package", std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (long i = 0; i < megabytes; ++i) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
    }
    if (!out) {
      std::fprintf(stderr, "cannot write the package\n");
      return 1;
    }
  }
  for (const char* legacy : {"", "-l"}) {
    std::vector<std::string> args = {
        tool, "-S",      "-s", "k.key",
        "-m", "package", "-x", std::string("package") + (*legacy ? ".legacy" : ".ed")};
    if (*legacy) args.push_back(legacy);
    if (run_tool(args, dir).code != 0) {
      std::fprintf(stderr, "minisign -S %s failed\n", legacy);
      return 1;
    }
  }

  const auto read_text = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto key = ms::PublicKey::parse(read_text("k.pub"));
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().c_str());
    return 1;
  }
  // Into the page cache, so that neither side pays for the disk.
  run_tool({"/bin/cat", "package"}, dir);

  std::printf("package: %ld MiB, %d runs each, median wall time (min)\n", megabytes, runs);
  for (const char* kind : {"ed", "legacy"}) {
    const auto sig = ms::Signature::parse(read_text((std::string("package.") + kind).c_str()));
    if (!sig) {
      std::fprintf(stderr, "%s\n", sig.error().c_str());
      return 1;
    }
    std::vector<double> ours, theirs;
    long tool_rss_kb = 0;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = Clock::now();
      const auto verdict = ms::verify_file(*key, *sig, dir / "package");
      ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (!verdict.ok()) {
        std::fprintf(stderr, "our check refused: %s\n", verdict.error().c_str());
        return 1;
      }
      const Measured t = run_tool(
          {tool, "-V", "-q", "-p", "k.pub", "-m", "package", "-x", std::string("package.") + kind},
          dir);
      if (t.code != 0) {
        std::fprintf(stderr, "minisign -V refused (%d)\n", t.code);
        return 1;
      }
      if (t.peak_kb < 0) {
        std::fprintf(stderr, "minisign -V: its peak memory could not be read\n");
        return 1;
      }
      theirs.push_back(t.wall);
      tool_rss_kb = std::max(tool_rss_kb, t.peak_kb);
    }

    // One more of ours with the peak reset and a sampler watching the resident set's parts.
    Memory mem;
    {
      std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current VmRSS
      const long rss0 = status_kb("VmRSS");
      const long anon0 = status_kb("RssAnon");
      const long file0 = status_kb("RssFile");
      std::atomic<bool> done{false};
      long anon_peak = anon0, file_peak = file0;
      std::thread sampler([&] {
        while (!done.load()) {
          anon_peak = std::max(anon_peak, status_kb("RssAnon"));
          file_peak = std::max(file_peak, status_kb("RssFile"));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      const auto verdict = ms::verify_file(*key, *sig, dir / "package");
      done = true;
      sampler.join();
      if (!verdict.ok()) return 1;
      mem.hwm_growth_mb = (status_kb("VmHWM") - rss0) / 1024.0;
      mem.anon_growth_mb = (anon_peak - anon0) / 1024.0;
      mem.file_growth_mb = (file_peak - file0) / 1024.0;
    }

    const double ratio = median(ours) / median(theirs);
    std::printf(
        "%-8s ours %.3f s (%.3f)  minisign -V %.3f s (%.3f)  ratio %.2fx [target <= 1.10x]\n"
        "         our peak RSS growth %.1f MB (anonymous %.1f MB, mapped file %.1f MB) "
        "[target < 16 MB]; minisign -V peak RSS %.1f MB\n",
        kind, median(ours), *std::min_element(ours.begin(), ours.end()), median(theirs),
        *std::min_element(theirs.begin(), theirs.end()), ratio, mem.hwm_growth_mb,
        mem.anon_growth_mb, mem.file_growth_mb, tool_rss_kb / 1024.0);
  }
  return 0;
}
