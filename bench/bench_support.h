#pragma once
// Chores the benchmarks that time two ways of doing the same work share: starting a program and
// waiting for it (with its processor time and its own peak memory), the median of the runs, the
// peak memory of work done in this process, and the alternation of the two ways.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace norvu_bench {

// The arguments after the program's name, with "--short" taken out (and told in `short_run`).
inline std::vector<std::string> arguments(int argc, char** argv, bool* short_run) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--short") {
      *short_run = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  return rest;
}

inline double cpu_seconds(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The exit code, and the child's processor time (user + system) in `cpu`.
inline int run(const std::vector<std::string>& argv, double* cpu = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (cpu != nullptr) *cpu = cpu_seconds(usage);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A field of a /proc status file in kB; -1 when missing.
inline long status_kb(const std::string& file, const char* field) {
  std::ifstream in(file);
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

struct Measured {
  int code = -1;      // exit code, 128 + signal for a signal death, -1 when it never ran
  double wall = 0;    // seconds from the start to the end
  double cpu = 0;     // user + system seconds
  long peak_kb = -1;  // the program's own peak resident set (VmHWM), -1 when unknown
};

// Runs a program to its end, standard input and output on /dev/null, in `cwd`. Its peak memory is
// read from its status just before it ends (it is traced for that one stop): the resource usage
// that wait4 gives would count the memory of the process it was forked from, which the child
// shares until its exec.
inline Measured run_measured(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Measured m;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return m;
  if (pid == 0) {
    int null_in = ::open("/dev/null", O_RDONLY);
    int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0 || ::dup2(null_in, 0) < 0 || ::dup2(null_out, 1) < 0 ||
        ::chdir(cwd.c_str()) != 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      ::_exit(127);
    }
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  for (;;) {
    if (::wait4(pid, &status, 0, &usage) < 0) {
      if (errno == EINTR) continue;
      return m;
    }
    if (!WIFSTOPPED(status)) break;
    const int event = status >> 16;
    int deliver = 0;
    if (event == PTRACE_EVENT_EXIT) {
      m.peak_kb = status_kb("/proc/" + std::to_string(pid) + "/status", "VmHWM");
    } else if (WSTOPSIG(status) == SIGTRAP && event == 0) {
      // The stop after the exec: from here on only the exit is of interest.
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    } else if (event == 0) {
      deliver = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu = cpu_seconds(usage);
  m.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

// The growth of this process's peak resident set over `work`, in kB: the peak is reset to the
// current resident set first.
template <class Work>
long own_peak_growth_kb(Work&& work) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss0 = status_kb("/proc/self/status", "VmRSS");
  work();
  return status_kb("/proc/self/status", "VmHWM") - rss0;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One unmeasured round of both first (caches filled, code paged in); then `runs` measured rounds
// in which the two take turns going first. The figures of the measured rounds of each.
template <class First, class Second>
auto take_turns(int runs, First first, Second second) {
  std::vector<decltype(first())> a;
  std::vector<decltype(second())> b;
  for (int i = -1; i < runs; ++i) {
    decltype(first()) x{};
    decltype(second()) y{};
    if (i % 2 == 0) {
      x = first();
      y = second();
    } else {
      y = second();
      x = first();
    }
    if (i >= 0) {
      a.push_back(x);
      b.push_back(y);
    }
  }
  return std::pair{std::move(a), std::move(b)};
}

}  // namespace norvu_bench
