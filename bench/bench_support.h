#pragma once
// Chores the benchmarks that time two ways of doing the same work share: starting a program and
// waiting for it, the median of the runs, and the alternation of the two ways.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace norvu_bench {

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
