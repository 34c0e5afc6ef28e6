#pragma once
// The operating system's cryptographic random generator.

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace norvu_lib::platform {

// Fills the buffer completely or fails with the system's error text.
Status fill_random(uint8_t* data, std::size_t size);

}  // namespace norvu_lib::platform
