#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "bounds.h"

// The check runs in a child started with an empty environment.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return fixture::twice(21) == 42 ? 0 : 1;
  pid_t pid = fork();
  if (pid == 0) {
    char* child_argv[] = {argv[0], const_cast<char*>("--child"), nullptr};
    char* no_env[] = {nullptr};
    execve("/proc/self/exe", child_argv, no_env);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
