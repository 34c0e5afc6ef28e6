#pragma once
// Replies and records keep their declared key order, so the whole program uses the ordered form.

#include <nlohmann/json.hpp>

namespace norvu_lib {
using Json = nlohmann::ordered_json;
}  // namespace norvu_lib
