// Minimal facility until the real one lands: standard output only.
#include "lib/log.h"

#include <cstdio>

namespace norvu_lib::log {

void init(const Options&) {}
bool enabled(Level level) { return level <= Level::Info; }
void write(Level, std::string_view target, std::string_view message) {
  std::fprintf(stdout, "[%.*s] %.*s\n", int(target.size()), target.data(), int(message.size()),
               message.data());
}
void flush() { std::fflush(stdout); }
void set_capture(std::function<void(Level, std::string_view, std::string_view)>) {}

}  // namespace norvu_lib::log
