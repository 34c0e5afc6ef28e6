// Which window, page and command may reach the dispatcher, and which addresses the link opener may
// hand to the system.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "config/context.h"
#include "config/permissions.h"
#include "page_services/page_services.h"

namespace norvu_lib::config {
namespace {

TEST(Permissions, AllowedCommandsAreTheDispatchersCommands) {
  const std::set<std::string_view> granted(kAllowedCommands.begin(), kAllowedCommands.end());
  EXPECT_EQ(granted.size(), 34u) << "a name is listed twice";
  EXPECT_EQ(kAllowedCommands.front(), "ui_heartbeat");
  EXPECT_EQ(kAllowedCommands[3], "get_sidecar_port");
  EXPECT_EQ(kAllowedCommands.back(), "remove_app_shortcut");

  const auto names = command_names();
  const std::set<std::string_view> dispatched(names.begin(), names.end());
  EXPECT_EQ(granted, dispatched) << "a granted command without a body, or a body nobody may call";
}

struct OriginCase {
  std::string_view origin;
  bool allowed;
};

// Every origin is tried from the window "main" with a granted command; only the origin decides.
TEST(Permissions, OriginsAreComparedParsedAndExactly) {
  const OriginCase cases[] = {
      // the shell's own pages
      {"norvu-shell://app", true},
      {"norvu-shell://app/index.html", true},
      {"norvu-shell://app/", true},
      {"NORVU-SHELL://APP/index.html", true},
      {"norvu-shell://app:80", false},
      {"norvu-shell://other/index.html", false},
      {"norvu-shell:app/index.html", false},
      {"norvu://app/index.html", false},  // the deep-link scheme is not ours to serve pages on
      // the engine's interface: http, localhost, the engine's port, any path, query or fragment
      {"http://localhost:8555", true},
      {"http://localhost:8555/", true},
      {"http://localhost:8555/#/gallery", true},
      {"http://localhost:8555/api/v2/norvuapp/run/x?lang=ko#top", true},
      {"HTTP://LOCALHOST:8555/", true},
      {"http://LocalHost:8555", true},
      {"http://user@localhost:8555/", true},    // user info is not part of the origin
      {"http://localhost:8555\\@evil/", true},  // a backslash ends the authority: host localhost
      // any other server on localhost (another user's, say) is not the engine
      {"http://localhost:9999/", false},
      {"http://localhost", false},
      {"http://localhost/", false},
      {"http://localhost:/", false},
      {"http://localhost:80", false},
      {"http://localhost:0", false},
      {"http://localhost:8554", false},
      {"http://localhost:65535", false},
      {"http://localhost:08555", true},  // the same port number
      {"http://localhost\\@evil/", false},
      // look-alikes and other hosts
      {"http://127.0.0.1:8555", false},
      {"http://127.0.0.1:8555/", false},
      {"http://[::1]:8555/", false},
      {"http://localhost.:8555", false},
      {"http://localhost.evil.example:8555", false},
      {"http://localhost.evil.example:8555/", false},
      {"http://evil.localhost:8555", false},
      {"http://localhostx:8555", false},
      {"http://localhost@evil/", false},
      {"http://localhost:8555@evil/", false},
      {"http://evil/http://localhost:8555", false},
      {"http://evil?http://localhost:8555", false},
      {"http://evil#http://localhost:8555", false},
      {"http://%6cocalhost:8555", false},
      {"http://loc%61lhost:8555", false},
      // other schemes
      {"https://localhost:8555", false},
      {"https://localhost", false},
      {"ws://localhost:8555", false},
      {"file://localhost/etc/passwd", false},
      {"file:///index.html", false},
      {"data:text/html,<p>", false},
      {"blob:http://localhost:8555/1234", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      // malformed
      {"null", false},
      {"", false},
      {"localhost:8555", false},
      {"//localhost:8555", false},
      {"http:/localhost:8555", false},
      {"http:localhost:8555", false},
      {"http://", false},
      {"http://:8555", false},
      {"http://localhost:8555x", false},
      {"http://localhost:-1", false},
      {"http://localhost:65536", false},
      {"http://localhost:99999999999999999999", false},
      {"http://localhost :8555", false},
      {" http://localhost:8555", false},
      {"http://local\thost:8555", false},
      {"http://localhost\n:8555", false},
      {"http://l\xC3\xB6"
       "calhost:8555",
       false},
      {"\xEF\xBB\xBFhttp://localhost:8555", false},
      {"1http://localhost:8555", false},
      {std::string_view("http://localhost\0.evil:8555", 27), false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(acl_allows("main", tc.origin, "get_sidecar_port"), tc.allowed)
        << "origin '" << tc.origin << "'";
  }
}

TEST(Permissions, WindowsAndCommands) {
  const struct {
    std::string_view window;
    std::string_view origin;
    std::string_view command;
    bool allowed;
  } cases[] = {
      {"main", "norvu-shell://app/index.html", "get_sidecar_port", true},
      {"gallery", "http://localhost:8555/", "get_sidecar_port", true},
      {"gallery", "http://localhost:8555/#/gallery", "remove_app_shortcut", true},
      {"main", "http://localhost:8555/", "ui_heartbeat", true},
      // app windows and other labels get nothing, whatever the page
      {"app-notes", "http://localhost:8555/", "get_sidecar_port", false},
      {"app-notes", "http://127.0.0.1:8555/api/v2/norvuapp/run/notes", "get_sidecar_port", false},
      {"app-main", "norvu-shell://app/index.html", "ui_heartbeat", false},
      {"Main", "http://localhost:8555/", "get_sidecar_port", false},
      {"main ", "http://localhost:8555/", "get_sidecar_port", false},
      {"gallery2", "http://localhost:8555/", "get_sidecar_port", false},
      {"", "http://localhost:8555/", "get_sidecar_port", false},
      // only the 34 names: the shell's own services and anything unknown are refused up front
      {"main", "http://localhost:8555/", "get_sidecar_port ", false},
      {"main", "http://localhost:8555/", "GET_SIDECAR_PORT", false},
      {"main", "http://localhost:8555/", "plugin:autostart|enable", false},
      {"main", "http://localhost:8555/", "plugin:deep-link|register", false},
      {"main", "http://localhost:8555/", "plugin:log|log", false},
      {"main", "http://localhost:8555/", "plugin:window-state|save_window_state", false},
      {"main", "http://localhost:8555/", "delete_workspace", false},
      {"main", "http://localhost:8555/", "", false},
      {"main", "http://127.0.0.1:8555/", "get_sidecar_port", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(acl_allows(tc.window, tc.origin, tc.command), tc.allowed)
        << tc.window << " | " << tc.origin << " | " << tc.command;
  }
  for (std::string_view command : kAllowedCommands) {
    EXPECT_TRUE(acl_allows("main", kAssetOrigin, command)) << command;
    EXPECT_TRUE(acl_allows("gallery", "http://localhost:8555", command)) << command;
    EXPECT_FALSE(acl_allows("app-x", "http://localhost:8555", command)) << command;
  }
}

// The page services follow the same windows and pages as the commands, every one of them granted.
TEST(Permissions, PageServicesGoToTheCapabilitysWindowsAndPages) {
  using platform::PageService;
  const struct {
    std::string_view window;
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"main", "norvu-shell://app/index.html", true},
      {"main", "http://localhost:8555/#/system", true},
      {"gallery", "http://localhost:8555/#/gallery", true},
      {"gallery", "http://localhost:41234/#/gallery", false},
      {"main", "http://127.0.0.1:8555/", false},
      {"main", "https://localhost:8555/", false},
      {"main", "http://localhost.evil.test:8555/", false},
      {"main", "file:///etc/hostname", false},
      {"main", "about:blank", false},
      {"main", "", false},
      {"app-notes", "http://localhost:8555/", false},
      {"app-notes", "http://127.0.0.1:8555/api/v2/norvuapp/run/notes", false},
      {"gallery2", "http://localhost:8555/", false},
  };
  for (const auto& tc : cases) {
    for (PageService service :
         {PageService::Dialogs, PageService::Notifications, PageService::OpenLinks}) {
      EXPECT_EQ(page_service_allowed(tc.window, tc.url, service), tc.allowed)
          << tc.window << " | " << tc.url << " | " << static_cast<int>(service);
    }
  }
}

TEST(Permissions, GrantedPageOperationsAreThePageServicesOperations) {
  const std::set<std::string_view> granted(kGrantedPageOperations.begin(),
                                           kGrantedPageOperations.end());
  EXPECT_EQ(granted.size(), kGrantedPageOperations.size()) << "a name is listed twice";
  const auto names = page_services::operation_names();
  const std::set<std::string_view> served(names.begin(), names.end());
  EXPECT_EQ(granted, served) << "a granted operation without a body, or a body nobody may call";
  for (std::string_view name : kGrantedPageOperations) {
    EXPECT_TRUE(acl_allows("main", kAssetOrigin, name)) << name;
    EXPECT_TRUE(acl_allows("gallery", "http://localhost:8555/#/gallery", name)) << name;
    EXPECT_FALSE(acl_allows("main", "http://127.0.0.1:8555/", name)) << name;
    EXPECT_FALSE(acl_allows("app-notes", "http://localhost:8555/", name)) << name;
  }
  // What serves the program's own code only, and names no operation has.
  for (std::string_view name :
       {"autostart.enable", "autostart.disable", "deep_link.register", "log.write",
        "window_state.save", "dialog.nonsense", "dialog.", ".message", "window.close",
        "window.setSize", "app.exit", "updater.Check"}) {
    EXPECT_FALSE(acl_allows("main", "http://localhost:8555/", name)) << name;
  }
}

// The engine's port is the one the check is given: a page of the engine on another port (a test
// server's) is allowed, the default port's page is not.
TEST(Permissions, LocalhostCountsOnlyOnTheEnginePort) {
  EXPECT_TRUE(acl_allows("main", "http://localhost:41234/", "ui_heartbeat", 41234));
  EXPECT_FALSE(acl_allows("main", "http://localhost:8555/", "ui_heartbeat", 41234));
  EXPECT_TRUE(page_service_allowed("gallery", "http://localhost:41234/",
                                   platform::PageService::Dialogs, 41234));
  EXPECT_FALSE(page_service_allowed("gallery", "http://localhost:8555/",
                                    platform::PageService::Dialogs, 41234));
}

TEST(Permissions, RefusalText) {
  EXPECT_EQ(acl_refusal("get_sidecar_port"), "Command get_sidecar_port not allowed by ACL");
  EXPECT_EQ(acl_refusal("a{}b"), "Command a{}b not allowed by ACL");
}

TEST(Permissions, ParseOriginNormalForm) {
  const struct {
    std::string_view text;
    std::optional<Origin> expected;
  } cases[] = {
      {"http://localhost:8555/x", Origin{"http", "localhost", 8555}},
      {"HTTP://LocalHost", Origin{"http", "localhost", std::nullopt}},
      {"http://localhost:08555", Origin{"http", "localhost", 8555}},
      {"http://a@b@localhost:1/", Origin{"http", "localhost", 1}},
      {"norvu-shell://app/index.html", Origin{"norvu-shell", "app", std::nullopt}},
      {"http://localhost:65536", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(parse_origin(tc.text), tc.expected) << tc.text;
  }
}

TEST(Permissions, GlobMatchesWholeTextCaseSensitively) {
  const struct {
    std::string_view pattern;
    std::string_view text;
    bool match;
  } cases[] = {
      {"http://*", "http://example.com/a/b?c#d", true},
      {"http://*", "http://", true},
      {"http://*", "https://example.com", false},
      {"http://*", "HTTP://example.com", false},
      {"http://*", " http://example.com", false},
      {"https://norvu.app/**", "https://norvu.app/", true},
      {"https://norvu.app/**", "https://norvu.app/docs/a/b", true},
      {"https://norvu.app/**", "https://norvu.app", false},
      {"https://norvu.app/**", "https://norvu.app.evil/x", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "abcabc", true},
      {"a*b*c", "aXXbYY", false},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"x", "", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(glob_match(tc.pattern, tc.text), tc.match) << tc.pattern << " ~ " << tc.text;
  }
  // A long hostile address against several stars must not take exponential time or recurse.
  const std::string long_text(200000, 'a');
  EXPECT_FALSE(glob_match("*a*a*a*a*a*b", long_text));
}

TEST(Permissions, LinkScopes) {
  const struct {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://norvu.app/docs", true},
      {"https://www.norvu.dev/", true},
      {"https://example.com/any/path?q=1", true},
      {"http://example.com", true},
      {"mailto:help@norvu.app", true},
      {"tel:+82-2-000-0000", true},
      {"file:///etc/passwd", false},
      {"file://localhost/home", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"norvu://app/notes", false},
      {"norvu-shell://app/index.html", false},
      {"data:text/html,x", false},
      {"HTTPS://example.com", false},
      {"Mailto:x@y", false},
      {" https://example.com", false},
      {"https:/example.com", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(link_allowed(tc.url), tc.allowed) << "'" << tc.url << "'";
  }
}

TEST(Permissions, LinkScopeTables) {
  EXPECT_EQ(kGlobalLinkScope.allow.size(), 4u);
  EXPECT_TRUE(kGlobalLinkScope.deny.empty());
  EXPECT_EQ(kCapabilityLinkScope.allow.size(), 5u);
  EXPECT_TRUE(kCapabilityLinkScope.deny.empty());
  // The capability scope adds nothing beyond the global one.
  for (std::string_view pattern : kCapabilityLinkScope.allow) {
    std::string sample(pattern);
    for (auto at = sample.find('*'); at != std::string::npos; at = sample.find('*')) {
      sample.replace(at, 1, "x");
    }
    bool global = false;
    for (std::string_view g : kGlobalLinkScope.allow) global = global || glob_match(g, sample);
    EXPECT_TRUE(global) << pattern;
  }
}

}  // namespace
}  // namespace norvu_lib::config
