/*
 * Implements the updater: strict semantic-version parsing and precedence, request-header checks,
 * building an updater from its settings, the manifest check, and the signed download and install.
 * UpdaterBuilder::build checks the settings, parses the key and the running version, and packs
 * them with the HTTP client and installer into one shared UpdaterCore. Updater::check fetches the
 * manifest and hands the body to read_manifest, which decides whether an Update is offered. Each
 * offered Update holds the same core, so download and install need no updater. download, install
 * and verify_package all end in verify_with, so a package is always judged by the same signature
 * and trusted-comment rules.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/files.h"
#include "common/text.h"

namespace norvu_lib::update {

namespace detail {

// Held through shared_ptr<const> by the updater and by every update it offers, so it lives as long
// as the longest of them and is never changed after build.
struct UpdaterCore {
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<platform::InstallerLauncher> installer;
  minisign::PublicKey key;
  std::string product;  // names the manifest's product section
  std::string user_agent;
  UpdaterLimits limits;
};

}  // namespace detail

namespace {

// Counted in bytes; the character check that follows allows only ASCII, so bytes and characters
// agree.
constexpr std::size_t kMaxVersionLength = 64;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum_or_hyphen(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// Always gives at least one part, and empty parts stay: "" gives {""}, "1..2" gives {"1","","2"},
// and "1.2." ends with "". Callers refuse those empty parts.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// "0" passes, "01" and "" do not.
bool numeric_without_leading_zero(std::string_view s) {
  return !s.empty() && all_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Digit strings without leading zeros, compared as the numbers they write.
int compare_numbers(std::string_view a, std::string_view b) {
  // Needs digit strings without leading zeros: then the longer one is the larger, e.g. "9" against
  // "10" gives -1 on length alone, and equal lengths compare byte by byte as numbers do.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Pre-release identifiers: "2" against "10" gives -1 numerically, "1" against "alpha" gives -1
// because numeric ones rank lower, and "alpha" against "beta" is a plain byte comparison.
int compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) return compare_numbers(a, b);
  if (na != nb) return na ? -1 : 1;  // numeric identifiers come first
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

// Outside text in an error message: JSON-quoted (so no line break or control byte reaches a log
// line as itself) and cut to a readable length.
std::string shown(std::string_view text) {
  constexpr std::size_t kShown = 80;
  bool cut = false;
  if (text.size() > kShown) {
    // A byte of the form 10xxxxxx at the cut point continues the character before it, so the cut
    // steps back until it no longer splits a UTF-8 character.
    std::size_t end = kShown;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  // No ASCII escaping, and invalid UTF-8 is replaced rather than thrown on, so any outside bytes
  // give a printable quoted text.
  std::string out =
      Json(std::string(text)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  // Goes before the closing quote, so the result stays one quoted text.
  if (cut) out.insert(out.size() - 1, "…");
  return out;
}

std::string byte_hex(unsigned char b) {
  return fmt::format("0x{:02X}", b);
}

bool names_header(const std::vector<platform::HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const platform::HttpHeader& h) { return iequals_ascii(h.name, name); });
}

std::vector<platform::HttpHeader> with_accept(std::vector<platform::HttpHeader> headers,
                                              std::string_view type) {
  // An Accept header set through the builder wins over the default type.
  if (!names_header(headers, "Accept")) headers.push_back({"Accept", std::string(type)});
  return headers;
}

// Only the shared bounds; each request sets its own deadline and body cap.
platform::HttpBounds bounds_of(const UpdaterLimits& limits) {
  platform::HttpBounds b;
  b.connect_timeout = limits.connect_timeout;
  b.low_speed_bytes = limits.low_speed_bytes;
  b.low_speed_window = limits.low_speed_window;
  return b;
}

// The optional text members of the manifest: absent or null give none.
Result<std::optional<std::string>> optional_text(const Json& doc, const char* key) {
  // Absent and null both give none; any other non-text value is an error.
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return make_error(fmt::format("the update manifest's \"{}\" is not a text", key));
  }
  return std::optional<std::string>(it->get<std::string>());
}

// Never fails: a missing or non-object section gives the defaults, "critical" counts only when
// boolean, and a note counts only when its value is a text.
ManifestExtras read_extras(const Json& doc, std::string_view product) {
  ManifestExtras extras;
  const auto section = doc.find(std::string(product));
  if (section == doc.end() || !section->is_object()) return extras;
  if (const auto c = section->find("critical"); c != section->end() && c->is_boolean()) {
    extras.critical = c->get<bool>();
  }
  if (const auto n = section->find("notes"); n != section->end() && n->is_object()) {
    for (const auto& [lang, text] : n->items()) {
      if (text.is_string()) extras.notes.emplace(lang, text.get<std::string>());
    }
  }
  return extras;
}

}  // namespace

// --- versions ----------------------------------------------------------------------------------

std::optional<Version> parse_version(std::string_view text) {
  // Length and alphabet are checked before any splitting, so later steps see at most 64 bytes of
  // [0-9A-Za-z.+-].
  if (text.empty() || text.size() > kMaxVersionLength) return std::nullopt;
  for (char c : text) {
    if (!is_alnum_or_hyphen(c) && c != '.' && c != '+') return std::nullopt;
  }
  Version v;
  std::string_view core = text;
  std::optional<std::string_view> pre;
  std::optional<std::string_view> build;
  // The build part is split off first, so a hyphen inside it stays there: "1.2.3+a-b" has build
  // "a-b" and no pre-release, while "1.0.0-rc-1" has pre-release "rc-1".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (const auto hyphen = core.find('-'); hyphen != std::string_view::npos) {
    pre = core.substr(hyphen + 1);
    core = core.substr(0, hyphen);
  }
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  for (const auto n : numbers) {
    if (!numeric_without_leading_zero(n)) return std::nullopt;
  }
  v.major = numbers[0];
  v.minor = numbers[1];
  v.patch = numbers[2];
  if (pre) {
    for (const auto id : split_dots(*pre)) {
      if (id.empty() || id.find('+') != std::string_view::npos) return std::nullopt;
      // "rc.01" is refused, while "rc.0" and the alphanumeric "0a" pass.
      if (all_digits(id) && !numeric_without_leading_zero(id)) return std::nullopt;
      v.prerelease.emplace_back(id);
    }
  }
  if (build) {
    for (const auto id : split_dots(*build)) {
      // The build part still holds any later '+', so "1.0.0+a+b" is refused here.
      if (id.empty() || id.find('+') != std::string_view::npos) return std::nullopt;
    }
    // Kept whole; compare_versions never reads it.
    v.build = *build;
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  // Major, minor, then patch, each compared as numbers; the first difference decides.
  for (auto [x, y] : {std::pair{&a.major, &b.major}, std::pair{&a.minor, &b.minor},
                      std::pair{&a.patch, &b.patch}}) {
    if (const int c = compare_numbers(*x, *y); c != 0) return c;
  }
  // A pre-release comes before its release.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // Neither has a pre-release: equal, build metadata aside.
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  // Identifier by identifier; when one list is a prefix of the other, the shorter ranks lower, so
  // "1.0.0-alpha" < "1.0.0-alpha.1".
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_identifiers(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

// --- headers -----------------------------------------------------------------------------------

Status check_header(std::string_view name, std::string_view value) {
  // The HTTP token characters besides letters and digits.
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  if (name.empty()) return make_error("the request header name is empty");
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    kTokenMarks.find(c) != std::string_view::npos;
    if (!ok) {
      return make_error(fmt::format(
          "the request header name {} holds the byte {} at offset {}; only letters, digits and "
          "{} are allowed",
          shown(name), byte_hex(static_cast<unsigned char>(c)), i, kTokenMarks));
    }
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto b = static_cast<unsigned char>(value[i]);
    // Tab passes; CR, LF, NUL, the other control bytes and DEL are refused, and bytes 0x80-0xFF
    // pass.
    if (b != 0x09 && (b < 0x20 || b == 0x7F)) {
      return make_error(
          fmt::format("the value of the request header {} holds the byte {} at offset {}; only "
                      "tab and bytes 0x20-0xFF other than 0x7F are allowed",
                      name, byte_hex(b), i));
    }
  }
  return {};
}

// Fixed at compile time by the target architecture.
std::string_view platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

// --- the builder -------------------------------------------------------------------------------

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config) : config_(std::move(config)) {}

// The check runs before the old header is removed, so a refused header leaves the earlier one in
// place; a replacement goes to the end of the list.
Status UpdaterBuilder::header(std::string name, std::string value) {
  if (auto ok = check_header(name, value); !ok) return ok;
  std::erase_if(headers_,
                [&](const platform::HttpHeader& h) { return iequals_ascii(h.name, name); });
  headers_.push_back({std::move(name), std::move(value)});
  return {};
}

void UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
}

Result<Updater> UpdaterBuilder::build() const {
  if (!config_.http) return make_error("the updater has no HTTP client");
  const Json& s = config_.settings;
  // Settings that are not an object count as having no endpoint. Only the first endpoint is ever
  // used.
  const auto endpoints = s.is_object() ? s.find("endpoints") : s.end();
  if (endpoints == s.end() || !endpoints->is_array() || endpoints->empty()) {
    return make_error("the updater settings have no endpoint");
  }
  const Json& first = endpoints->front();
  if (!first.is_string()) return make_error("the update endpoint is not a text");
  std::string endpoint = first.get<std::string>();
  // The HTTP client's own policy on addresses, checked now so a refused endpoint fails the build
  // rather than every check.
  if (auto ok = config_.http->permits(endpoint); !ok) return make_error(ok.error());

  const auto pubkey = s.find("pubkey");
  if (pubkey == s.end() || !pubkey->is_string()) {
    return make_error("the updater settings have no public key");
  }
  auto key = minisign::PublicKey::parse_base64(pubkey->get<std::string>());
  if (!key) return make_error("the update public key is unusable: " + key.error());

  // Without a parsed running version no offer could be compared.
  auto current = parse_version(config_.version);
  if (!current) {
    return make_error(fmt::format("the running version {} is not a strict semantic version",
                                  shown(config_.version)));
  }

  auto core = std::make_shared<detail::UpdaterCore>();
  core->http = config_.http;
  core->installer = config_.installer;
  core->key = *key;
  core->product = config_.name;
  // For example "norvu/2.2.5000".
  core->user_agent = config_.name + "/" + config_.version;
  core->limits = config_.limits;

  Updater u;
  u.core_ = std::move(core);
  u.endpoint_ = std::move(endpoint);
  u.target_ = config_.target;
  u.current_ = std::move(*current);
  u.current_text_ = config_.version;
  // Copied, so later header calls on the builder do not reach an updater already built.
  u.headers_ = headers_;
  u.timeout_ = timeout_;
  return u;
}

// --- the check ---------------------------------------------------------------------------------

Result<std::optional<Update>> Updater::check() const {
  platform::HttpRequest req;
  req.url = endpoint_;
  req.headers = with_accept(headers_, "application/json");
  req.user_agent = core_->user_agent;
  req.bounds = bounds_of(core_->limits);
  // The builder's time-out, when set, replaces the default check deadline.
  req.bounds.deadline = timeout_ ? *timeout_ : core_->limits.check_deadline;
  req.bounds.max_body_bytes = core_->limits.max_manifest_bytes;

  std::string body;
  // The body is gathered in memory, bounded by the manifest cap given in the request bounds.
  auto res = core_->http->get(req, [&](std::string_view chunk) -> Status {
    body.append(chunk);
    return {};
  });
  if (!res) return make_error(res.error());
  // 204 is checked before the 2xx range, so it means nothing offered rather than an empty
  // manifest.
  if (res->status == 204) return std::optional<Update>();
  if (res->status < 200 || res->status > 299) {
    return make_error(fmt::format("{} answered HTTP {}", endpoint_, res->status));
  }
  return read_manifest(body);
}

Result<std::optional<Update>> Updater::read_manifest(std::string_view body) const {
  std::size_t error_byte = 0;
  // The ordered parse keeps the members in the order sent, and raw keeps that order.
  auto parsed = parse_json_ordered(body, &error_byte);
  if (!parsed) {
    // Zero means the parser gave no position, so its own message is used instead.
    if (error_byte == 0) {
      return make_error(fmt::format("the update manifest is not valid JSON ({})", parsed.error()));
    }
    return make_error(
        fmt::format("the update manifest is not valid JSON (at byte {})", error_byte));
  }
  Json doc = std::move(*parsed);
  if (!doc.is_object()) return make_error("the update manifest is not a JSON object");

  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) {
    return make_error("the update manifest has no \"version\" text");
  }
  const std::string text = version->get<std::string>();
  const auto offered = parse_version(text);
  if (!offered) {
    return make_error(fmt::format(
        "the update manifest's version {} is not a strict semantic version", shown(text)));
  }
  // Equal or older is never offered: a signed package of an older release stays validly signed,
  // and must not be replayed as an update.
  if (compare_versions(*offered, current_) <= 0) return std::optional<Update>();

  // Read only after the offer decision, so a malformed "notes" in a manifest for an older version
  // still gives nothing offered rather than an error.
  auto notes = optional_text(doc, "notes");
  if (!notes) return make_error(notes.error());
  auto pub_date = optional_text(doc, "pub_date");
  if (!pub_date) return make_error(pub_date.error());

  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return make_error("the update manifest has no \"platforms\" object");
  }
  const auto entry = platforms->find(target_);
  if (entry == platforms->end() || !entry->is_object()) {
    return make_error(fmt::format("the update manifest has no package for {}", target_));
  }
  // Both must be non-empty texts; the loop's error names whichever is missing first.
  std::string fields[2];
  const char* names[2] = {"url", "signature"};
  for (int i = 0; i < 2; ++i) {
    const auto f = entry->find(names[i]);
    if (f == entry->end() || !f->is_string() || f->get<std::string>().empty()) {
      return make_error(fmt::format("the update manifest's package for {} has no \"{}\" text",
                                    target_, names[i]));
    }
    fields[i] = f->get<std::string>();
  }
  // Parsed only to refuse an unusable signature at check time; the text is kept as given and
  // parsed again at each verification.
  if (auto sig = minisign::Signature::parse_base64(fields[1]); !sig) {
    return make_error(fmt::format("the update manifest's signature for {} is unusable: {}", target_,
                                  sig.error()));
  }

  Update u;
  u.version = text;
  u.platform = target_;
  u.current_version = current_text_;
  u.notes = std::move(*notes);
  u.pub_date = std::move(*pub_date);
  u.download_url = std::move(fields[0]);
  u.signature = std::move(fields[1]);
  // From the section named by the configured package name.
  u.extras = read_extras(doc, core_->product);
  u.raw = std::move(doc);
  // The update carries the updater's headers, time-out and core, so its download and install
  // behave as the check did.
  u.headers = headers_;
  u.timeout = timeout_;
  u.core_ = core_;
  return std::optional<Update>(std::move(u));
}

// --- download and install ----------------------------------------------------------------------

namespace {

// The file's bytes are checked first, then the trusted comment's version, then its platform; the
// first failure's error is returned.
Status verify_with(const minisign::PublicKey& key, std::string_view signature_base64,
                   const fs::path& file, std::string_view version, std::string_view platform) {
  auto sig = minisign::Signature::parse_base64(signature_base64);
  if (!sig) return make_error(sig.error());
  if (auto ok = minisign::verify_file(key, *sig, file); !ok) return ok;
  if (auto ok = minisign::check_trusted_field(*sig, "version", version); !ok) return ok;
  return minisign::check_trusted_field(*sig, "platform", platform);
}

}  // namespace

Result<fs::path> Update::download(const fs::path& dest) const {
  if (!core_) return make_error("the update was not offered by an updater");
  // O_NOFOLLOW refuses a link as the last path part, O_TRUNC empties an existing file, and mode
  // 0600 applies only when the file is created.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return make_error(fmt::format("cannot write {}: {}", dest.string(), errno_text(errno)));
  // Every failure after the open removes the partial file before returning.
  auto fail = [&](std::string message) -> Result<fs::path> {
    std::error_code ec;
    fs::remove(dest, ec);
    return make_error(std::move(message));
  };

  platform::HttpRequest req;
  req.url = download_url;
  req.headers = with_accept(headers, "application/octet-stream");
  req.user_agent = core_->user_agent;
  req.bounds = bounds_of(core_->limits);
  // The update's own time-out; none leaves only the low-speed floor and the package cap.
  req.bounds.deadline = timeout;
  req.bounds.max_body_bytes = core_->limits.max_package_bytes;

  auto res = core_->http->get(req, [&](std::string_view chunk) -> Status {
    // A failed write becomes the chunk callback's error.
    if (auto ok = write_all(fd, chunk); !ok) {
      return make_error(fmt::format("cannot write {}: {}", dest.string(), ok.error()));
    }
    return {};
  });
  // fsync runs only after a successful transfer; errno is taken before close can change it.
  const bool synced = res && ::fsync(fd) == 0;
  const int sync_err = errno;
  ::close(fd);
  // The checks go in this order: transport error, HTTP status, sync, then signature, so the error
  // names the first stage that failed.
  if (!res) return fail(res.error());
  if (res->status < 200 || res->status > 299) {
    return fail(fmt::format("{} answered HTTP {}", download_url, res->status));
  }
  if (!synced) return fail(fmt::format("cannot write {}: {}", dest.string(), errno_text(sync_err)));
  // The check reads the file as it lies on disk after the sync.
  if (auto ok = verify_with(core_->key, signature, dest, version, platform); !ok) {
    return fail(fmt::format("the package from {} failed the signature check: {}", download_url,
                            ok.error()));
  }
  return dest;
}

Error Update::install(const fs::path& package) const {
  if (!core_) return make_error("the update was not offered by an updater");
  if (!core_->installer) return make_error("the updater has no installer service");
  // The staged copy, not the given package, is verified and started, so later changes to the
  // package file cannot change what runs.
  auto staged = core_->installer->stage(package);
  if (!staged) return make_error(staged.error());
  if (auto ok = verify_with(core_->key, signature, *staged, version, platform); !ok) {
    core_->installer->discard(*staged);
    return make_error("the installer failed the signature check: " + ok.error());
  }
  // Returns only on failure, and the staged copy is then discarded.
  Error err = core_->installer->start_and_exit(*staged, {current_version, version});
  core_->installer->discard(*staged);
  return err;
}

// Parses the public key from base64 on every call, then applies the same steps as download and
// install.
Status verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                      const fs::path& file, std::string_view version, std::string_view platform) {
  auto key = minisign::PublicKey::parse_base64(pubkey_base64);
  if (!key) return make_error(key.error());
  return verify_with(*key, signature_base64, file, version, platform);
}

}  // namespace norvu_lib::update
