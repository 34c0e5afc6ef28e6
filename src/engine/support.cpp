// Small pieces of the engine supervisor: the launch secret, number parsing and text decoding.
#include <fmt/format.h>

#include "common/fatal.h"
#include "common/text.h"
#include "common/utf8.h"
#include "engine/supervisor.h"

namespace norvu_lib::sidecar {

namespace {

// Decimal number with at most one leading "+", fitting 32 bits unsigned.
std::optional<uint32_t> parse_decimal_u32(std::string_view text) {
  // Only one leading "+" is dropped: a lone "+" becomes empty and is refused, and "++5" fails on
  // its second "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so v never grows past ten times 2^32 and the 64-bit sum cannot
    // overflow; "4294967296" is refused on its last digit.
    if (v > 0xffffffffu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

JobsCount parse_jobs_answer(std::string_view raw) {
  // Invalid UTF-8 counts as an empty answer; the status line is not examined.
  std::string_view text = valid_utf8(raw) ? raw : std::string_view();
  // The body starts after the first blank line, and a second blank line ends it: "HTTP/1.1 200
  // OK\r\n\r\n3" gives Count 3.
  auto sep = text.find("\r\n\r\n");
  if (sep == std::string_view::npos) return {JobsCount::Kind::Unreadable, 0};
  std::string_view body = text.substr(sep + 4);
  if (auto next = body.find("\r\n\r\n"); next != std::string_view::npos)
    body = body.substr(0, next);
  auto n = parse_decimal_u32(trim(body));
  if (!n) return {JobsCount::Kind::Unreadable, 0};
  return {JobsCount::Kind::Count, *n};
}

std::string generate_launch_secret(const SecretCell::Random& random) {
  uint8_t bytes[32];
  if (auto st = random(bytes, sizeof bytes); !st) fatal("random source: " + st.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes) {
    // High nibble first, so the byte 0xa7 becomes "a7" and 32 bytes give 64 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

SecretCell::SecretCell(Random random) : random_(std::move(random)) {}

std::string SecretCell::get() {
  // Once a value is published, readers skip the lock; this acquire pairs with the release stores
  // below.
  if (const std::string* s = ready_.load(std::memory_order_acquire)) return *s;
  std::lock_guard lock(mu_);
  // The first value wins: a secret made here makes any later set() a no-op, and a secret adopted
  // by set() is what get() returns.
  if (!value_) {
    value_ = generate_launch_secret(random_);
    // The pointer is published only after value_ holds the string, and value_ is never reassigned
    // after that, so the pointer stays valid.
    ready_.store(&*value_, std::memory_order_release);
  }
  return *value_;
}

void SecretCell::set(std::string secret) {
  std::lock_guard lock(mu_);
  if (value_) return;
  value_ = std::move(secret);
  ready_.store(&*value_, std::memory_order_release);
}

}  // namespace norvu_lib::sidecar
