// Replaces one file again and again with the shared atomic writer until it is killed, so a test can
// kill it at any moment of a replace.
//
//   norvu_test_replace_writer <file> <bytes per version>
//
// Version n is the line "version <n>\n" repeated to the given size; a file whose lines do not all
// carry one number is half-written. Prints "writing" once the first replace is done.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <file> <bytes per version>\n", argv[0]);
    return 2;
  }
  const std::size_t size = std::strtoul(argv[2], nullptr, 10);
  for (unsigned long n = 1;; ++n) {
    const std::string line = "version " + std::to_string(n) + "\n";
    std::string content;
    while (content.size() < size) content += line;
    if (auto st = norvu_lib::write_replacing(argv[1], content, 0644); !st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 3;
    }
    if (n == 1) {
      std::fputs("writing\n", stdout);
      std::fflush(stdout);
    }
  }
}
