// What the engine's page may send that is large or costly, in the real program: long path lists and
// pictures that declare billions of pixels are answered (or refused) off the main thread, so the
// program lives and its watchdog never finds the main thread stuck.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/e2e_harness.h"
#include "support/engine_control.h"
#include "support/files.h"

namespace norvu_test {
namespace {

namespace fs = std::filesystem;

// A 20000 x 20000 grey PNG of a few hundred kilobytes: its pixels are all zero, so they compress to
// almost nothing.
void write_pixel_bomb(const fs::path& file) {
  const std::string script = R"PY(
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
w = h = 20000
z = zlib.compressobj(9)
row = b'\0' * (w + 1)
body = b''.join(z.compress(row) for _ in range(h)) + z.flush()
with open(sys.argv[1], 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0)) +
            chunk(b'IDAT', body) + chunk(b'IEND', b''))
)PY";
  Child maker({"/usr/bin/python3", "-c", script, file.string()}, {"PATH=/usr/bin:/bin"}, "/",
              file.string() + ".out", file.string() + ".err");
  ASSERT_EQ(maker.wait_exit(120s), 0) << read_file(file.string() + ".err");
}

TEST(PageLoad, LongPathListsAndPixelBombsLeaveTheProgramAlive) {
  NorvuProcess norvu({.start = false});
  const fs::path bomb = norvu.root() / "bomb.png";
  write_pixel_bomb(bomb);
  ASSERT_LT(fs::file_size(bomb), 1u << 20);
  norvu.set_control(
      EngineControl().heartbeat_ms(0).script(fmt::format(R"(
    const answer = (p) => p.then((v) => ({{ ok: true, v }}), (e) => ({{ ok: false, e: String(e) }}));
    const many = [];
    for (let i = 0; i < 500000; i++) many.push('/nonexistent/norvu/' + i);
    report('many', await answer(invoke('check_path_types', {{ paths: many }})));
    const limit = await answer(invoke('check_path_types', {{ paths: many.slice(0, 100000) }}));
    report('limit', limit.ok ? limit.v.length : limit.e);
    report('past', await answer(invoke('check_path_types', {{ paths: many.slice(0, 100001) }})));
    report('shortcut', await answer(invoke('create_app_shortcut',
                                           {{ id: 'bomb', title: 'Bomb', iconPath: {} }})));
    report('alive', await answer(invoke('ui_heartbeat', {{}})));
  )",
                                                         Json(bomb.string()).dump())));
  norvu.start();

  auto many = norvu.engine().wait_result("many", 120s);
  ASSERT_TRUE(many) << "the page got no answer";
  EXPECT_EQ((*many)["value"]["e"],
            "invalid args `paths` for command `check_path_types`: 500000 elements, more than the "
            "limit of 100000");
  auto limit = norvu.engine().wait_result("limit", 60s);
  ASSERT_TRUE(limit);
  EXPECT_EQ((*limit)["value"], 100000);
  auto past = norvu.engine().wait_result("past", 60s);
  ASSERT_TRUE(past);
  EXPECT_EQ((*past)["value"]["e"],
            "invalid args `paths` for command `check_path_types`: 100001 elements, more than the "
            "limit of 100000");
  auto shortcut = norvu.engine().wait_result("shortcut", 60s);
  ASSERT_TRUE(shortcut);
  EXPECT_EQ((*shortcut)["value"]["ok"], false);
  EXPECT_NE((*shortcut)["value"]["e"].get<std::string>().find(
                bomb.string() + ": the picture is 20000x20000 pixels, larger than 4096x4096"),
            std::string::npos)
      << (*shortcut)["value"].dump();
  ASSERT_TRUE(norvu.engine().wait_result("alive", 30s));

  // The same picture as an app's icon in the workspace: the app's window opens with the
  // program's icon.
  std::smatch m;
  const std::string log = norvu.log_text();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(Workspace: ([^\n]+))")));
  const fs::path apps = fs::path(m[1].str()) / "apps" / "bomb";
  fs::create_directories(apps);
  fs::copy_file(bomb, apps / "icon.png");
  EXPECT_EQ(norvu.run_again({"norvu://app/bomb"}, 30s), std::optional<int>(0));
  EXPECT_TRUE(norvu.wait_window("app-bomb", "load-finished", 60s, [](const Json& f) {
    return f.value("url", "").find("/api/v2/norvuapp/run/bomb") != std::string::npos;
  })) << "the app's page never loaded";
  // The icon is tried after the engine answered the window's refresh, late on a busy machine.
  EXPECT_TRUE(norvu.wait_log(
      R"(app window bomb: icon .*icon\.png not used: the picture is 20000x20000 pixels, larger )"
      R"(than 4096x4096)",
      120s));
  EXPECT_TRUE(norvu.running());
  EXPECT_EQ(norvu.log_text().find("[WATCHDOG]"), std::string::npos) << norvu.log_text();
}

}  // namespace
}  // namespace norvu_test
