// The program on a display without DRI3 (Xvfb and other virtual displays): WebKit's DMA-BUF
// renderer would leave its pages blank there, so the program turns it off for its web processes,
// unless the user chose either way.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/e2e_harness.h"

namespace norvu_test {
namespace {

// What the X server itself says, asked through a program of its own.
bool display_has_dri3() {
  FILE* p = ::popen("xdpyinfo -queryExtensions 2>/dev/null", "r");
  if (p == nullptr) return false;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << "xdpyinfo did not run";
  return out.find("DRI3") != std::string::npos;
}

// The renderer setting the web processes of the program run with, once one showed a page.
std::vector<std::string> web_process_settings(const NorvuProcess& norvu) {
  std::vector<std::string> out;
  for (pid_t pid : processes_with_env(norvu.marker())) {
    if (read_file(fmt::format("/proc/{}/comm", pid)).rfind("WebKitWebProces", 0) != 0) continue;
    out.push_back(env_of(pid, "WEBKIT_DISABLE_DMABUF_RENDERER"));
  }
  return out;
}

TEST(DisplayQuirks, WithoutDri3TheWebProcessesRunWithoutTheDmaBufRenderer) {
  const bool dri3 = display_has_dri3();
  struct Row {
    const char* name;
    EnvEntries env;
    std::string expected;
  } rows[] = {
      {"left to the program",
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt}},
       dri3 ? "<unset>" : "1"},
      {"the user's choice stands", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, "0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NorvuProcess norvu({.env = row.env, .control = EngineControl().heartbeat_ms(0)});
    ASSERT_TRUE(norvu.wait_window("main", "load-finished", 90s));
    std::vector<std::string> settings;
    ASSERT_TRUE(poll_until(
        [&] {
          settings = web_process_settings(norvu);
          return !settings.empty();
        },
        30s))
        << "no web process found";
    for (const auto& s : settings) EXPECT_EQ(s, row.expected);
  }
}

}  // namespace
}  // namespace norvu_test
