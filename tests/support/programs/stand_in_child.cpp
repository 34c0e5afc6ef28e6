// The child that tests start in place of a real program: an engine launcher, a desktop tool, a
// process for the process services to spawn, wait for and kill. It runs the steps it is given, in
// order, then ends with status 0; the arguments after "--" are the ones the program under test
// passed (a wrapper script puts them there).
//
//   norvu_test_child STEP... [-- ARG...]
//
//   exit <code>                  end now with this status
//   sleep <ms>                   sleep this long
//   wait                         wait until every child started by a step has ended
//   print <text>                 <text> and a newline on standard output
//   stderr <text>                <text> and a newline on standard error
//   echo-args                    each ARG as "<ARG>", then a newline, on standard output
//   echo-cwd                     the working folder and a newline on standard output
//   tee                          each block read from standard input to standard output and
//                                standard error before the next is read, until the input ends
//   write-file <path> <text>     <path> holds <text> (its folders made first)
//   write-args <path>            <path> holds the ARGs, one a line
//   append-args <path>           the ARGs, one a line, added at the end of <path>
//   append-command-line <path>   one line added to <path>: the ARGs joined by single spaces
//   write-cwd <path>             <path> holds the working folder and a newline
//   write-env <path>             <path> holds the environment, "NAME=value" a line, written
//                                under another name first so a reader never sees half of it
//   spawn-grandchild <path>      starts a process that hangs, its standard streams on /dev/null,
//                                and adds its pid and a newline to <path>
//   spawn-forker <path>          the same, but that process keeps starting short-lived children
//   spawn-sharing-streams        starts a process that hangs holding this one's standard streams
//                                (a reader of the output sees no end while it lives), and prints
//                                its pid and a newline on standard output
//
// In <text> and <path>, "${NAME}" is the environment variable NAME (empty when unset) and "${N}"
// the N-th ARG (empty when there are fewer), so a step can use what it was given as a shell
// script would. Output goes out unbuffered, so the two streams interleave as the steps ran.
// A step it does not know, or one without its operands, ends it with status 2 and a message.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

std::vector<std::string> g_args;

[[noreturn]] void fail(const std::string& why) {
  const std::string line = "norvu_test_child: " + why + "\n";
  (void)!::write(2, line.data(), line.size());
  std::_Exit(2);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string expand(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t close = text.substr(i).starts_with("${") ? text.find('}', i) : text.npos;
    if (close == text.npos) {
      out += text[i++];
      continue;
    }
    const std::string name(text.substr(i + 2, close - i - 2));
    const bool positional =
        !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    if (positional) {
      const std::size_t n = std::stoul(name);
      if (n >= 1 && n <= g_args.size()) out += g_args[n - 1];
    } else if (const char* value = std::getenv(name.c_str())) {
      out += value;
    }
    i = close + 1;
  }
  return out;
}

void make_parents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      fail("mkdir " + dir + ": " + std::strerror(errno));
  }
}

void put(const std::string& path, std::string_view bytes, bool append) {
  make_parents(path);
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) fail(path + ": " + std::strerror(errno));
  write_all(fd, bytes);
  ::close(fd);
}

std::string cwd() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) fail(std::string("getcwd: ") + std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

void sleep_ms(long ms) {
  struct timespec left {
    ms / 1000, (ms % 1000) * 1'000'000
  };
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

// Starts a process that runs `body` and never returns to the steps; returns its pid.
template <typename Body>
pid_t spawn(bool own_streams, Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int null = own_streams ? ::open("/dev/null", O_RDWR) : -1;
    if (null >= 0) {
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      if (null > 2) ::close(null);
    }
    body();
    std::_Exit(0);
  }
  return pid;
}

long number(const std::string& text, const char* step) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || n < 0)
    fail(std::string(step) + ": not a number: " + text);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> steps;
  int i = 1;
  for (; i < argc && std::string_view(argv[i]) != "--"; ++i) steps.emplace_back(argv[i]);
  for (++i; i < argc; ++i) g_args.emplace_back(argv[i]);
  if (steps.empty()) fail("no step given; see the comment at the top of stand_in_child.cpp");

  std::size_t at = 0;
  auto operand = [&](const std::string& step) -> std::string {
    if (at >= steps.size()) fail(step + ": an operand is missing");
    return steps[at++];
  };
  while (at < steps.size()) {
    const std::string step = steps[at++];
    if (step == "exit") {
      std::_Exit(static_cast<int>(number(operand(step), "exit")));
    } else if (step == "sleep") {
      sleep_ms(number(operand(step), "sleep"));
    } else if (step == "wait") {
      while (::wait(nullptr) > 0 || errno == EINTR) {
      }
    } else if (step == "print" || step == "stderr") {
      write_all(step == "print" ? 1 : 2, expand(operand(step)) + "\n");
    } else if (step == "echo-args") {
      std::string line;
      for (const auto& a : g_args) line += "<" + a + ">";
      write_all(1, line + "\n");
    } else if (step == "echo-cwd") {
      write_all(1, cwd() + "\n");
    } else if (step == "tee") {
      char block[65536];
      for (;;) {
        const ssize_t n = ::read(0, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(std::string("read: ") + std::strerror(errno));
        if (n == 0) break;
        write_all(1, std::string_view(block, static_cast<std::size_t>(n)));
        write_all(2, std::string_view(block, static_cast<std::size_t>(n)));
      }
    } else if (step == "write-file") {
      const std::string path = expand(operand(step));
      put(path, expand(operand(step)), false);
    } else if (step == "write-args" || step == "append-args") {
      std::string lines;
      for (const auto& a : g_args) lines += a + "\n";
      put(expand(operand(step)), lines, step == "append-args");
    } else if (step == "append-command-line") {
      std::string line;
      for (const auto& a : g_args) line += (line.empty() ? "" : " ") + a;
      put(expand(operand(step)), line + "\n", true);
    } else if (step == "write-cwd") {
      put(expand(operand(step)), cwd() + "\n", false);
    } else if (step == "write-env") {
      const std::string path = expand(operand(step));
      std::string lines;
      for (char** e = environ; *e != nullptr; ++e) lines += std::string(*e) + "\n";
      const std::string partial = path + ".partial";
      put(partial, lines, false);
      if (::rename(partial.c_str(), path.c_str()) != 0)
        fail("rename to " + path + ": " + std::strerror(errno));
    } else if (step == "spawn-grandchild") {
      const std::string pid_file = expand(operand(step));
      put(pid_file, std::to_string(spawn(true, [] { hang(); })) + "\n", true);
    } else if (step == "spawn-sharing-streams") {
      write_all(1, std::to_string(spawn(false, [] { hang(); })) + "\n");
    } else if (step == "spawn-forker") {
      const std::string pid_file = expand(operand(step));
      const pid_t forker = spawn(true, [] {
        for (;;) {
          const pid_t p = ::fork();
          if (p == 0) {
            sleep_ms(50);
            std::_Exit(0);
          }
          if (p > 0) {
            ::waitpid(p, nullptr, 0);
          } else {
            sleep_ms(50);
          }
        }
      });
      put(pid_file, std::to_string(forker) + "\n", true);
    } else {
      fail("unknown step: " + step);
    }
  }
  return 0;
}
