// The pages' path operations give what the JavaScript path module gives for POSIX paths: every
// case of the table is answered by a real node as well, and the answers must agree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "page_services/path_text.h"
#include "support/desktop_tools.h"

namespace norvu_test {
namespace {

namespace pt = norvu_lib::page_services::path_text;
using norvu_lib::Json;

// Each path below becomes five cases, one per operation named in table(), so these 48 paths give
// 240 cases; ".." is listed twice and simply yields its five cases twice.
const std::vector<std::string> kPaths = {
    "",
    ".",
    "..",
    "/",
    "//",
    "///",
    "a",
    "a/",
    "/a",
    "/a/",
    "a/b",
    "a//b",
    "a/./b",
    "a/../b",
    "../a",
    "../../a/b/..",
    "/../a",
    "/a/b/c/../../d",
    "a/b/../../..",
    "./",
    ".//",
    "foo.txt",
    ".bashrc",
    "a.b.c",
    "a.",
    "a..",
    ".a.b",
    "/dir/file.tar.gz",
    "/x/y/",
    "\xC3\xBC/\xC3\xB6.txt",
    "a/b/../c/./d.js",
    "//a",
    "//a/b",
    "/a//b//",
    "a/..",
    "a/../..",
    ".../x",
    "..a/b",
    "a/...",
    "./a/./b/.",
    "..",
    "../",
    "/.",
    "/..",
    "/./a",
    "x/y/z/../../..",
    "...",
    "a/b/.c/.d.e",
};

// Each inner list is passed whole to join, so the empty list calls join with no arguments on both
// sides and {""} calls it with one empty string.
const std::vector<std::vector<std::string>> kJoins = {
    {"a", "b", "../c"},
    {},
    {""},
    {"", ""},
    {"/a", "/b"},
    {"a", "", "b"},
    {"/", ".."},
    {".", "."},
    {"a/", "b/"},
    {"../", "x"},
    {"\xC3\xBC", "\xC3\x9F.txt"},
    {"/a/b", "../../../.."},
    {"", "/x"},
    {"a", "/"},
    {"./", "./"},
};

// Pairs of path and suffix for the two-argument basename, e.g. {"aaa", "a"} and {"a.js", ""},
// where the suffix is the whole name or empty.
const std::vector<std::pair<std::string, std::string>> kBasenames = {
    {"/a/b.txt", ".txt"},
    {"b.txt", "b.txt"},
    {"/a/b.txt", "txt"},
    {"/a/b.txt", "x.txt"},
    {"a/b/", "b"},
    {"aaa", "a"},
    {"/a/", "a"},
    {"x.js/", ".js"},
    {"\xC3\xB6.txt", ".txt"},
    {".js", ".js"},
    {"a.js", ""},
    {"/", "x"},
    {"dir/file.tar.gz", ".gz"},
    {"a//", "a"},
    {"ab/", "b"},
    {"/x/yx", "x"},
};

// op is spelled exactly as node's path.posix method, because the script looks the method up by
// that string.
struct Case {
  std::string op;
  std::vector<std::string> args;
};

// The order built here is the only link between a case and node's answer: node returns an array in
// the same order, and the test calls table() a second time and pairs entries by index, which works
// because the result depends only on the constant tables.
std::vector<Case> table() {
  std::vector<Case> out;
  for (const auto& p : kPaths) {
    for (const char* op : {"normalize", "dirname", "extname", "basename", "isAbsolute"}) {
      out.push_back({op, {p}});
    }
  }
  for (const auto& parts : kJoins) out.push_back({"join", parts});
  for (const auto& [p, ext] : kBasenames) out.push_back({"basename", {p, ext}});
  return out;
}

// Turns one case into the same JSON shape node produces: a string for most operations, a boolean
// for isAbsolute.
Json ours(const Case& c) {
  if (c.op == "normalize") return pt::normalize(c.args[0]);
  if (c.op == "dirname") return pt::dirname(c.args[0]);
  if (c.op == "extname") return pt::extname(c.args[0]);
  if (c.op == "isAbsolute") return pt::is_absolute(c.args[0]);
  if (c.op == "join") return pt::join(c.args);
  // Only the kBasenames cases carry a second argument; every other op that reaches here is
  // basename with one argument, since the five names from kPaths are all handled above.
  if (c.args.size() > 1) return pt::basename(c.args[0], c.args[1]);
  return pt::basename(c.args[0]);
}

TEST(PagePathText, AgreesWithNodesPosixPathModule) {
  Json cases = Json::array();
  // The whole table goes to node as one JSON argument, so one node process answers all 271 cases.
  for (const auto& c : table()) cases.push_back(Json{{"op", c.op}, {"args", c.args}});
  // join spreads the argument list, so {"a", "b", "../c"} becomes join("a", "b", "../c") and must
  // give "a/c" on both sides; every other op is looked up by name and given its first argument.
  const char* script = R"JS(
const p = require('path').posix;
const cases = JSON.parse(process.argv[1]);
process.stdout.write(JSON.stringify(cases.map((c) => {
  if (c.op === 'join') return p.join(...c.args);
  if (c.op === 'basename' && c.args.length > 1) return p.basename(c.args[0], c.args[1]);
  return p[c.op](c.args[0]);
})));
)JS";
  auto out = run_tool({"node", "-e", script, cases.dump()}, std::chrono::seconds(60));
  // Without a node on the PATH the test fails here rather than passing with nothing compared.
  ASSERT_TRUE(out) << "node did not run";
  const Json expected = Json::parse(*out);
  const auto all = table();
  // Checked before the loop so a short or long answer from node cannot be indexed out of range.
  ASSERT_EQ(expected.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The message names the operation and its arguments as JSON, so a failing case can be found
    // even when the path holds non-ASCII bytes.
    EXPECT_EQ(ours(all[i]), expected[i]) << all[i].op << " " << Json(all[i].args).dump();
  }
}

}  // namespace
}  // namespace norvu_test
