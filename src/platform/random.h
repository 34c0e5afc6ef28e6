#pragma once
// The operating system's cryptographic random generator.

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace norvu_lib::platform {

class Random {
 public:
  virtual ~Random() = default;
  // Fills the buffer completely or fails with the system's error text.
  virtual Status fill(uint8_t* data, std::size_t size) = 0;
};

}  // namespace norvu_lib::platform
