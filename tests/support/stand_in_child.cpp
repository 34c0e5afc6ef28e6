#include "support/stand_in_child.h"

#include "support/files.h"

namespace norvu_test {

namespace fs = std::filesystem;

namespace {

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

fs::path stand_in_child() {
  return NORVU_STAND_IN_CHILD;
}

std::vector<std::string> child_argv(const std::vector<std::string>& steps) {
  std::vector<std::string> argv{stand_in_child().string()};
  argv.insert(argv.end(), steps.begin(), steps.end());
  argv.push_back("--");
  return argv;
}

void write_child_wrapper(const fs::path& file, const std::vector<std::string>& steps) {
  // A wrapper and not a copy of the child: the program under test finds it by its name, and the
  // child is told its steps on its command line. `exec` keeps the one process, so the pid the
  // program sees is the child's.
  std::string script = "#!/bin/sh\nexec";
  for (const auto& word : child_argv(steps)) script += " " + shell_quoted(word);
  script += " \"$@\"\n";
  write_file(file, script);
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace norvu_test
