// The running-count body rule and the launch secret.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/utf8.h"
#include "engine/supervisor.h"
#include "support/fake_os.h"

namespace sc = norvu_lib::sidecar;

// Each body is accepted only if, once the surrounding whitespace is trimmed, it is at most one '+'
// followed by digits whose value fits in uint32_t. So 4294967295 passes and 4294967296, one more,
// does not, and an inner space as in "1 2" is refused.
TEST(SidecarValues, ACountIsDigitsWithOnePlusThatFitThirtyTwoBits) {
  using K = sc::JobsCount::Kind;
  const struct {
    const char* body;
    std::optional<uint32_t> count;
  } cases[] = {
      {"+123", 123u},        {"-5", std::nullopt},
      {"", std::nullopt},    {"4294967296", std::nullopt},
      {" 7 ", 7u},           {"4294967295", 4294967295u},
      {"++1", std::nullopt}, {"12a", std::nullopt},
      {"+", std::nullopt},   {"\t42\r\n", 42u},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    // The body sits behind a bare status line and an empty header block, so only the body rule
    // decides the outcome.
    auto got = sc::parse_jobs_answer(std::string("HTTP/1.1 200 OK\r\n\r\n") + c.body);
    EXPECT_EQ(got.kind, c.count ? K::Count : K::Unreadable) << "'" << c.body << "'";
    // An unreadable body reports a count of 0, which value_or(0) mirrors.
    EXPECT_EQ(got.count, c.count.value_or(0)) << "'" << c.body << "'";
  }
}

// The body is what follows the first blank line. Chunked framing is not decoded, so its size lines
// make that body unreadable, while text after a later blank line leaves "5" readable. The explicit
// length keeps the 0xff byte, which is not valid UTF-8, so that body is unreadable.
TEST(SidecarValues, JobsAnswerBodyIsTheTextAfterTheHeadAndMustBeANumber) {
  using K = sc::JobsCount::Kind;
  const struct {
    std::string raw;
    K kind;
    uint32_t count;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n3", K::Count, 3},
      {"HTTP/1.1 200 OK\r\n\r\n 7 \r\n", K::Count, 7},
      {"HTTP/1.1 200 OK\r\n\r\n+0", K::Count, 0},
      {"HTTP/1.1 500 Oops\r\n\r\n4", K::Count, 4},  // the status line is not examined
      {"HTTP/1.1 200 OK\r\n\r\n-1", K::Unreadable, 0},
      {"HTTP/1.1 200 OK\r\n\r\nabc", K::Unreadable, 0},
      {"HTTP/1.1 200 OK\r\n\r\n", K::Unreadable, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n3\r\n0\r\n\r\n", K::Unreadable,
       0},
      {"HTTP/1.1 200 OK\r\n\r\n5\r\n\r\ntrailing", K::Count, 5},
      {"no separator 3", K::Unreadable, 0},
      {std::string("HTTP/1.1 200 OK\r\n\r\n3\xff", 22), K::Unreadable, 0},
  };
  for (const auto& c : cases) {
    auto got = sc::parse_jobs_answer(c.raw);
    EXPECT_EQ(got.kind, c.kind) << c.raw;
    EXPECT_EQ(got.count, c.count) << c.raw;
  }
}

// lossy_utf8 puts U+FFFD (EF BF BD) in place of each broken byte. The encoded surrogate ED A0 80
// is three bytes and so becomes three replacement characters, while valid text passes through
// unchanged.
TEST(SidecarValues, LossyUtf8ReplacesOnlyBrokenSequences) {
  EXPECT_EQ(norvu_lib::lossy_utf8("HTTP/1.1 200"), "HTTP/1.1 200");
  EXPECT_EQ(norvu_lib::lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(norvu_lib::lossy_utf8("\xED\xA0\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(norvu_lib::valid_utf8("측 retry"));
  EXPECT_FALSE(norvu_lib::valid_utf8("\xC0\xAF"));  // overlong '/'
}

namespace {
// Fake random source for SecretCell that counts its calls and fills byte i with next + 7*i, so
// next 0x0a gives 0a, 11, 18 and so on.
struct CountingRandom {
  std::atomic<int> draws{0};
  uint8_t next = 0;
  sc::SecretCell::Random fn() {
    return [this](uint8_t* p, std::size_t n) -> norvu_lib::Status {
      ++draws;
      for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(next + i * 7);
      return {};
    };
  }
};
}  // namespace

// Sixteen threads race on get(), and one draw must serve them all; 32 drawn bytes render as 64
// lower-case hex digits.
TEST(SidecarSecret, ConcurrentReadersShareOneDrawIn64LowerHexDigits) {
  CountingRandom rnd;
  rnd.next = 0x0a;  // first byte 0x0a must render with its leading zero
  sc::SecretCell cell(rnd.fn());
  std::vector<std::thread> readers;
  std::vector<std::string> seen(16);
  for (int i = 0; i < 16; ++i) readers.emplace_back([&, i] { seen[i] = cell.get(); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(rnd.draws.load(), 1);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  const std::string& s = seen[0];
  ASSERT_EQ(s.size(), 64u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.substr(0, 4), "0a11");  // bytes in draw order, high half first
}

// set() adopts a value only while the cell is empty, and get() after an adoption draws nothing.
// Once a value has been drawn, a later set() is ignored as well.
TEST(SidecarSecret, TheFirstValueWinsWhetherAdoptedOrDrawn) {
  {
    CountingRandom rnd;
    sc::SecretCell cell(rnd.fn());
    const std::string adopted(64, 'F');
    cell.set(adopted);
    cell.set(std::string(64, '1'));
    EXPECT_EQ(cell.get(), adopted);  // upper-case kept verbatim
    EXPECT_EQ(rnd.draws.load(), 0);
  }
  {
    CountingRandom rnd;
    sc::SecretCell cell(rnd.fn());
    std::string drawn = cell.get();
    cell.set(std::string(64, 'a'));
    EXPECT_EQ(cell.get(), drawn);
  }
}

TEST(SidecarSecretDeathTest, AFailingRandomSourceEndsTheProcess) {
  // The threadsafe style re-executes the test binary for the child instead of forking the running
  // process in place.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sc::SecretCell cell([](uint8_t*, std::size_t) -> norvu_lib::Status {
    return norvu_lib::make_error("entropy gone");
  });
  // A failing source is fatal rather than a returned error, and the message joins "random source:
  // " with the source's own error text.
  EXPECT_DEATH(cell.get(), "random source: entropy gone");
}

TEST(SidecarSecret, TheProcessSecretComesFromTheSystemGenerator) {
  // real_os() hands over the system's services, so only the shape and the stability of a real draw
  // can be checked.
  sc::Supervisor sup(norvu_test::real_os());
  std::string a = sup.launch_secret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sup.launch_secret(), a);
}

// The fake's source counts up from next, so 0xa0 yields a0 a1 a2 a3. An error set after the first
// call changes nothing because the drawn value is kept.
TEST(SidecarSecret, TheSupervisorDrawsItFromTheRandomServiceItIsHanded) {
  norvu_test::FakeOsServices os;
  os.random.next = 0xa0;
  sc::Supervisor sup(os.services());
  EXPECT_EQ(sup.launch_secret().substr(0, 8), "a0a1a2a3");
  os.random.error = "entropy gone";
  EXPECT_EQ(sup.launch_secret().substr(0, 8), "a0a1a2a3") << "drawn once";
}
