#pragma once
// The updater: asks the update endpoint whether a newer version is offered, downloads the offered
// package with its signature checked, and starts the package's installer.
//
// One updater is built for each check, from the configuration's updater settings, the package
// name and the running version, with extra request headers (the channel) and an optional time-out.
// The update that a check offers carries what its download and its install need (the headers, the
// time-out, the public key), so it outlives the updater that found it and may be copied freely.
//
// The manifest at the endpoint (the manifest is unsigned: everything in it is outside input):
//   {
//     "version": "2.2.5404",                         strict semantic version
//     "notes": "...",                                optional text
//     "pub_date": "2025-01-31T12:00:00Z",            optional text
//     "platforms": {
//       "linux-x86_64": {"url": "https://...", "signature": "<base64 of the whole .minisig>"}
//     },
//     "norvu": {"critical": true, "notes": {"en": "...", "ko": "..."}}   optional
//   }
// An update is offered only when "version" is a strict semantic version greater than the running
// one; an endpoint answering 204 offers nothing.
//
// Everything here may be called from any thread; nothing keeps state between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/minisign.h"
#include "common/result.h"
#include "platform/http.h"
#include "platform/installer.h"

namespace norvu_lib::update {

namespace fs = std::filesystem;

// --- versions ----------------------------------------------------------------------------------

// A semantic version, MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD].
struct Version {
  std::string major, minor, patch;  // digits, no leading zero
  std::vector<std::string> prerelease;
  std::string build;  // no part in precedence
};

// Strict: only [0-9A-Za-z.+-], at most 64 characters, and valid by the semantic-versioning rules
// (no leading zeros in numbers, no empty identifiers). Numbers of any length. None otherwise.
std::optional<Version> parse_version(std::string_view text);
// Semantic-versioning precedence: negative, zero or positive. Build metadata does not count, so
// 1.0.0+a and 1.0.0+b are equal.
int compare_versions(const Version& a, const Version& b);

// --- request headers ---------------------------------------------------------------------------

inline constexpr std::string_view kChannelHeader = "X-Norvu-Channel";

// A header the updater sends: a name of token characters (letters, digits and
// !#$%&'*+-.^_`|~), a value whose every byte is a tab or in 0x20-0xFF other than 0x7F (so no CR,
// LF or NUL can end the header early). The error names the header and the refused byte:
//   "the request header name is empty"
//   "the request header name \"X\\nY\" holds the byte 0x0A at offset 1; only letters, digits and
//    !#$%&'*+-.^_`|~ are allowed"
//   "the value of the request header X-Norvu-Channel holds the byte 0x0A at offset 4; only tab and
//    bytes 0x20-0xFF other than 0x7F are allowed"
Status check_header(std::string_view name, std::string_view value);

// --- the configuration -------------------------------------------------------------------------

// The manifest's key for this build's package: "linux-x86_64" (or "linux-aarch64").
std::string_view platform_key();

// The bounds of every exchange. The defaults are the program's.
struct UpdaterLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::uint64_t low_speed_bytes = 1024;  // per second, on average over the window
  std::chrono::milliseconds low_speed_window{30'000};
  // The manifest exchange as a whole, when the builder sets no time-out.
  std::chrono::milliseconds check_deadline{60'000};
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
};

struct UpdaterConfig {
  // The configuration's "updater" plugin settings: {"endpoints": ["https://.../update.json"],
  // "pubkey": "<base64 of the minisign public-key text>"}; null when there are none.
  Json settings;
  std::string name;     // the package name, "norvu"
  std::string version;  // the running version
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<platform::InstallerLauncher> installer;
  UpdaterLimits limits;
  std::string target = std::string(platform_key());
};

// --- updates -----------------------------------------------------------------------------------

// The product section of the manifest ("norvu"), read leniently: nothing in it is an error.
struct ManifestExtras {
  bool critical = false;                     // only the JSON value true
  std::map<std::string, std::string> notes;  // language code -> notes; non-text members skipped
};

namespace detail {
struct UpdaterCore;
}

// An offered update.
struct Update {
  std::string version;                  // strict semantic version, greater than current_version
  std::string platform;                 // the manifest's key of the package, "linux-x86_64"
  std::string current_version;          // the running version
  std::optional<std::string> notes;     // the manifest's own "notes"
  std::optional<std::string> pub_date;  // the manifest's "pub_date", as given
  std::string download_url;
  std::string signature;  // base64 of the .minisig text, as the manifest gave it
  Json raw;               // the whole manifest as the endpoint sent it
  ManifestExtras extras;
  std::vector<platform::HttpHeader> headers;         // the updater's extra headers
  std::optional<std::chrono::milliseconds> timeout;  // the updater's time-out

  // Streams the package into `dest` (created or emptied, never through a link, mode 0600), then
  // checks it against the signature with the configured public key (see verify_package). Gives
  // `dest` only when the check passed; on any failure `dest` is removed and the error says why:
  //   "<url> answered HTTP 404"
  //   "the package from <url> failed the signature check: <what failed>"
  //     (also "the signature is for version 2.2.5000, not 2.2.9999")
  //   "cannot write <dest>: <system error>"
  //   and the HTTP client's errors (time-outs, low speed, size cap, broken connection).
  // The request carries the headers, Accept: application/octet-stream unless the headers name an
  // Accept, and the time-out as its overall deadline (none: no deadline; the low-speed floor and
  // the size cap still bound it).
  Result<fs::path> download(const fs::path& dest) const;

  // Copies the package privately, checks the copy against the signature (so the bytes that run
  // are the bytes that were checked), starts it detached and ends the process with code 0.
  // Returns only on failure, with the staged copy removed:
  //   "the installer failed the signature check: <what failed>"
  //   and the installer service's errors (writing the copy, starting it).
  Error install(const fs::path& package) const;

 private:
  friend class Updater;
  std::shared_ptr<const detail::UpdaterCore> core_;
};

class Updater {
 public:
  // GET the endpoint with the headers, User-Agent "<name>/<version>" and Accept: application/json
  // (unless the headers name one), under the builder's time-out or the check deadline, with the
  // manifest cap. 204: nothing offered. Other errors:
  //   "<url> answered HTTP 500"
  //   the HTTP client's errors, and read_manifest's.
  Result<std::optional<Update>> check() const;

  // The offer decision over a manifest body, without the network. Nothing offered when the
  // version is not greater than the running one. Errors:
  //   "the update manifest is not valid JSON (at byte N)"
  //   "the update manifest is not a JSON object"
  //   "the update manifest has no \"version\" text"
  //   "the update manifest's version \"...\" is not a strict semantic version"
  //   "the update manifest's \"notes\" is not a text" (also "pub_date")
  //   "the update manifest has no \"platforms\" object"
  //   "the update manifest has no package for linux-x86_64"
  //   "the update manifest's package for linux-x86_64 has no \"url\" text" (also "signature")
  //   "the update manifest's signature for linux-x86_64 is unusable: <what failed>"
  Result<std::optional<Update>> read_manifest(std::string_view body) const;

  const std::string& endpoint() const { return endpoint_; }
  const std::vector<platform::HttpHeader>& headers() const { return headers_; }
  const std::optional<std::chrono::milliseconds>& timeout() const { return timeout_; }

 private:
  friend class UpdaterBuilder;
  Updater() = default;

  std::shared_ptr<const detail::UpdaterCore> core_;
  std::string endpoint_;
  std::string target_;
  Version current_;
  std::string current_text_;
  std::vector<platform::HttpHeader> headers_;
  std::optional<std::chrono::milliseconds> timeout_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterConfig config);

  // Adds a header to the manifest and package requests (replacing one of the same name, letters'
  // case aside). A refused header is not added; check_header's error is returned.
  Status header(std::string name, std::string value);
  // The overall deadline of the manifest request and of the offered package's download.
  void timeout(std::chrono::milliseconds limit);

  // Errors:
  //   "the updater settings have no endpoint"
  //   "the update endpoint is not a text"
  //   the HTTP client's refusal of the endpoint ("<url> is refused: only https addresses are
  //   fetched")
  //   "the updater settings have no public key"
  //   "the update public key is unusable: <what failed>"
  //   "the running version \"...\" is not a strict semantic version"
  //   "the updater has no HTTP client"
  Result<Updater> build() const;

 private:
  UpdaterConfig config_;
  std::vector<platform::HttpHeader> headers_;
  std::optional<std::chrono::milliseconds> timeout_;
};

// The check of a package file against a manifest signature with a configured public key, both in
// their base64 forms, by the rules of the minisign module; and, since the manifest that names the
// version is not signed, the signature's trusted comment must name the same version and platform
// ("version:2.3.0 platform:linux-x86_64"): an old release's package, validly signed for ever, is
// then refused under a newer version's number. The error says what failed.
Status verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                      const fs::path& file, std::string_view version, std::string_view platform);

}  // namespace norvu_lib::update
