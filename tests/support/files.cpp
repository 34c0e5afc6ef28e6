/*
 * Makes scratch folders with mkdtemp under the system temporary folder and removes them on
 * destruction. Also reads and writes whole files in binary mode.
 */
#include "support/files.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace norvu_test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(std::string_view prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, so after the call `pattern` holds the created
  // folder's path, for example /tmp/norvu-test-XXXXXX becoming /tmp/norvu-test- followed by six
  // chosen characters.
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(fmt::format("mkdtemp {}: {}", pattern, std::strerror(errno)));
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (std::getenv("NORVU_TEST_KEEP") != nullptr) {
    std::cerr << "[harness] kept " << path_ << '\n';
    return;
  }
  std::error_code ec;
  // This uses the error_code overload, so a failed removal is ignored instead of throwing from a
  // destructor.
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  // Errors from making the folders are ignored here; a folder that could not be made shows up as
  // the write failure below.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream is closed before its state is checked, so a failed final flush also throws.
  out.close();
  if (!out) throw std::runtime_error(fmt::format("cannot write {}", file.string()));
}

}  // namespace norvu_test
