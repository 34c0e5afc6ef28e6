// The addresses the update client fetches, one row per address kind against both real clients
// (libcurl's, and the program's, which decides without libcurl and runs libcurl's in a helper): the
// program's client takes https alone; the test build's option adds plain http to this machine's
// own loopback names and nothing else. Refused addresses are refused before any connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"

namespace {

namespace platform = norvu_lib::platform;

struct Row {
  const char* url;
  bool fetched;
};

// A refusal names the address; a scheme this client's library does not even know is refused as no
// valid address, every other one as not https.
void walk(const platform::HttpClient& client, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    auto st = client.permits(row.url);
    EXPECT_EQ(st.ok(), row.fetched) << row.url << (st.ok() ? "" : ": " + st.error());
    if (!row.fetched && !st.ok()) {
      const std::string url(row.url);
      EXPECT_TRUE(st.error() == url + " is refused: only https addresses are fetched" ||
                  st.error() == url + " is not a valid address")
          << st.error();
    }
  }
}

// libcurl's client and the program's, with the same options. permits() starts no helper.
std::vector<std::unique_ptr<platform::HttpClient>> clients(platform::HttpClientOptions options) {
  std::vector<std::unique_ptr<platform::HttpClient>> out;
  out.push_back(platform::make_http_client(options));
  out.push_back(platform::make_helper_http_client({.program = "/nonexistent", .http = options}));
  return out;
}

TEST(HttpClientScope, TheProgramsClientFetchesHttpsAndRefusesEveryOtherScheme) {
  for (const auto& client : clients({})) {
    walk(*client, {
                      {"https://releases.norvu.app/update.json", true},
                      {"HTTPS://releases.norvu.app/update.json", true},
                      {"https://127.0.0.1:8443/update.json", true},
                      {"http://releases.norvu.app/update.json", false},
                      {"http://127.0.0.1:8555/update.json", false},
                      {"http://localhost:8555/update.json", false},
                      {"http://[::1]:8555/update.json", false},
                      {"ftp://releases.norvu.app/update.json", false},
                      {"ftps://releases.norvu.app/update.json", false},
                      {"sftp://releases.norvu.app/update.json", false},
                      {"scp://releases.norvu.app/update.json", false},
                      {"tftp://releases.norvu.app/update.json", false},
                      {"dict://releases.norvu.app/update.json", false},
                      {"gopher://releases.norvu.app/update.json", false},
                      {"ldap://releases.norvu.app/update.json", false},
                      {"smb://releases.norvu.app/update.json", false},
                      {"telnet://releases.norvu.app/", false},
                      {"ws://releases.norvu.app/update.json", false},
                      {"wss://releases.norvu.app/update.json", false},
                      {"imap://releases.norvu.app/", false},
                      {"smtp://releases.norvu.app/", false},
                      {"rtsp://releases.norvu.app/", false},
                      {"mqtt://releases.norvu.app/", false},
                  });
    for (const char* no_host :
         {"file:///etc/passwd", "not an address", "", "https://user@/update.json",
          "https:releases.norvu.app/update.json", "1https://releases.norvu.app/"}) {
      EXPECT_FALSE(client->permits(no_host).ok()) << no_host;
    }
  }
}

TEST(HttpClientScope, TheTestOptionAddsPlainHttpToTheLoopbackNamesOnly) {
  for (const auto& client : clients({.allow_loopback_http = true, .proxy = ""})) {
    walk(*client, {
                      {"https://releases.norvu.app/update.json", true},
                      {"http://127.0.0.1:41234/update.json", true},
                      {"http://localhost:41234/update.json", true},
                      {"HTTP://LOCALHOST:41234/update.json", true},
                      {"http://[::1]:41234/update.json", true},
                      {"http://127.0.0.2:41234/update.json", false},
                      {"http://0.0.0.0:41234/update.json", false},
                      {"http://localhost.evil.test/update.json", false},
                      {"http://releases.norvu.app/update.json", false},
                      {"ftp://127.0.0.1:41234/update.json", false},
                      {"ws://localhost:41234/update.json", false},
                      {"http://user@localhost:41234/update.json", true},
                      {"http://localhost@releases.norvu.app/update.json", false},
                      {"http://[::1].evil.test/update.json", false},
                  });
  }
}

}  // namespace
