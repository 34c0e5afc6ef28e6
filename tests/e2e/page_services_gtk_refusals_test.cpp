// What a page may not call of the shell's services, on the real shell and bridge with the program's
// permission tables: one page script tries the services that serve the program's own code, an
// unknown operation and addresses outside the opener's scopes; the same granted operations from a
// page on 127.0.0.1 are refused, and an app window has no bridge at all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gtk_test_util.h"

namespace norvu_test {
namespace {

using norvu_lib::Status;

constexpr const char* kTryPage = R"HTML(<!doctype html><title>try</title><script>
const report = (text) => fetch('/result', { method: 'POST', body: text });
(async () => {
  if (!window.norvu) { report('no bridge'); return; }
  const calls = [
    ['autostart.enable', {}],
    ['deep_link.register', {}],
    ['log.write', { message: 'x' }],
    ['window_state.save', {}],
    ['dialog.x', {}],
    ['opener.openUrl', { url: 'file:///etc/passwd' }],
    ['opener.openUrl', { url: 'javascript:alert(1)' }],
    ['app.getVersion', {}],
    ['path.join', { paths: ['a', 'b', '../c'] }],
    ['clipboard.writeText', { text: 'planted' }],
    ['opener.openUrl', { url: 'https://norvu.app/docs' }],
  ];
  const out = [];
  for (const [name, args] of calls) {
    try {
      out.push(name + ' -> ' + JSON.stringify(await window.norvu.invoke(name, args)));
    } catch (e) {
      out.push(name + ' !! ' + e);
    }
  }
  report(JSON.stringify(out));
})();
</script>)HTML";

std::vector<std::string> tried(FakeApp& fake, HttpTestServer& pages, const std::string& label,
                               const std::string& host, bool bridge = true) {
  norvu_lib::page_services::PageServices services(
      fake.app, {&fake.shell, &fake.shell, &fake.shell, &fake.shell, &fake.shell, &fake.shell},
      {"0", [] { return std::string("bin"); }});
  gtk::Options options = configured_options(fake.context);
  options.handlers = real_handlers(fake, services, pages.port());
  options.main_window.reset();
  gtk::GtkShell shell(options);
  const std::size_t before = pages.results().size();
  run_shell(
      shell,
      [&]() -> Status {
        auto def = window_def(label, pages.url(host, "/try.html"));
        def.bridge = bridge;
        return shell.create_window(def);
      },
      [&] { return pages.results().size() > before; });
  const auto results = pages.results();
  if (results.size() <= before) return {"no report"};
  if (results.back() == "no bridge") return {"no bridge"};
  return norvu_lib::Json::parse(results.back()).get<std::vector<std::string>>();
}

TEST(GtkPageServiceRefusals, OnlyTheGrantedOperationsWithinTheirScopes) {
  REQUIRE_DISPLAY();
  HttpTestServer pages;
  pages.serve("/try.html", kTryPage);
  FakeApp fake;
  const std::string version = fake.context.version;
  EXPECT_EQ(
      tried(fake, pages, "main", "localhost"),
      (std::vector<std::string>{
          "autostart.enable !! Command autostart.enable not allowed by ACL",
          "deep_link.register !! Command deep_link.register not allowed by ACL",
          "log.write !! Command log.write not allowed by ACL",
          "window_state.save !! Command window_state.save not allowed by ACL",
          "dialog.x !! Command dialog.x not allowed by ACL",
          "opener.openUrl !! Not allowed to open url file:///etc/passwd: only http, https, mailto "
          "and tel addresses are opened",
          "opener.openUrl !! Not allowed to open url javascript:alert(1): only http, https, mailto "
          "and tel addresses are opened",
          "app.getVersion -> \"" + version + "\"",
          "path.join -> \"a/c\"",
          "clipboard.writeText -> null",
          "opener.openUrl -> null",
      }));
  // Nothing refused ran; the granted calls did.
  EXPECT_EQ(fake.shell.autostart_enable_calls, 0);
  EXPECT_EQ(fake.shell.opened_urls, (std::vector<std::string>{"https://norvu.app/docs"}));
  EXPECT_EQ(fake.shell.clipboard_text, "planted");

  // The same page from 127.0.0.1: every one refused before anything runs.
  fake.shell.clipboard_text.clear();
  const auto refused = tried(fake, pages, "main", "127.0.0.1");
  ASSERT_EQ(refused.size(), 11u);
  for (const auto& line : refused) {
    const std::string name = line.substr(0, line.find(' '));
    EXPECT_EQ(line, name + " !! Command " + name + " not allowed by ACL");
  }
  EXPECT_EQ(fake.shell.opened_urls.size(), 1u);
  EXPECT_EQ(fake.shell.clipboard_text, "");

  // An app window's page gets no bridge at all.
  EXPECT_EQ(tried(fake, pages, "app-notes", "localhost", /*bridge=*/false),
            (std::vector<std::string>{"no bridge"}));
}

}  // namespace
}  // namespace norvu_test
