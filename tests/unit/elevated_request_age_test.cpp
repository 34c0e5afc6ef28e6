// The elevated helper's request lifetime at its edges, with ages the test sets exactly: the helper
// run itself is tested with requests well inside it, so that a slow start never decides the result.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "elevated/elevated.h"

namespace {

namespace el = norvu_lib::elevated;
using FileTime = std::filesystem::file_time_type;
using std::chrono::seconds;

TEST(ElevatedRequestAge, FreshFromItsWriteUpToSixtySecondsAndNeverFromTheFuture) {
  const FileTime now = FileTime::clock::now();
  const FileTime::duration tick{1};
  const struct {
    const char* name;
    FileTime written;
    bool fresh;
  } rows[] = {
      {"written at this very moment", now, true},
      {"one second old", now - seconds(1), true},
      {"59 s old", now - seconds(59), true},
      {"exactly 60 s old", now - seconds(60), true},
      {"one tick past 60 s", now - seconds(60) - tick, false},
      {"61 s old", now - seconds(61), false},
      {"a day old", now - seconds(86400), false},
      {"one tick in the future", now + tick, false},
      {"30 s in the future", now + seconds(30), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(el::request_is_fresh(row.written, now), row.fresh) << row.name;
  }
}

}  // namespace
