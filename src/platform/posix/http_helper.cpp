// The HTTP client that fetches through a child process, and that child's side.
//
// The two ends share one stream socket, the child's standard input and output: the request goes
// down, the write side is shut, and the answer comes back as frames. Every field on the wire is a
// netstring ("<length>:<bytes>,"), so header values and bodies pass byte for byte. Answer frames
// are a tag byte and a netstring:
//   B  a chunk of the body (at most kMaxChunk bytes)
//   S  the end of the exchange: "<status> <body bytes>"
//   E  the end of the exchange with the libcurl client's error
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_handle.h"
#include "common/text.h"
#include "platform/environment.h"
#include "platform/http.h"
#include "platform/process.h"

namespace norvu_lib::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaxRequest = 1 << 20;
constexpr std::size_t kMaxChunk = 1 << 20;
// How long the helper may take to end once it has answered, and how long past the exchange's own
// deadline the client waits for an answer before it kills a helper that is stuck.
constexpr milliseconds kExitGrace{5000};

void put(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += ',';
}

// An optional field: "-" when absent, "=<value>" when present (an empty value included).
void put_optional(std::string& out, const std::optional<std::string>& field) {
  put(out, field ? "=" + *field : "-");
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t n = 0;
  if (text.empty() || text.size() > 19) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Reads netstrings from a complete text.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    const auto colon = rest_.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto len = number(rest_.substr(0, colon));
    if (!len || *len > rest_.size() - colon - 1 || rest_.size() - colon - 1 - *len < 1 ||
        rest_[colon + 1 + *len] != ',') {
      return std::nullopt;
    }
    const std::string_view field = rest_.substr(colon + 1, *len);
    rest_.remove_prefix(colon + 2 + *len);
    return field;
  }
  std::optional<std::uint64_t> next_number() {
    auto f = next();
    return f ? number(*f) : std::nullopt;
  }
  // An optional field as put_optional wrote it; false when malformed.
  bool next_optional(std::optional<std::string>& out) {
    auto f = next();
    if (!f || f->empty()) return false;
    if (*f == "-") {
      out.reset();
    } else if (f->front() == '=') {
      out = std::string(f->substr(1));
    } else {
      return false;
    }
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::string encode_request(const HttpRequest& request, const HttpClientOptions& options) {
  std::string out;
  const auto& b = request.bounds;
  put(out, request.url);
  put(out, request.user_agent);
  put(out, std::to_string(b.connect_timeout.count()));
  put(out, std::to_string(b.low_speed_bytes));
  put(out, std::to_string(b.low_speed_window.count()));
  put_optional(out, b.deadline ? std::optional(std::to_string(b.deadline->count())) : std::nullopt);
  put(out, std::to_string(b.max_body_bytes));
  put(out, options.allow_loopback_http ? "1" : "0");
  put_optional(out, options.ca_file ? std::optional(options.ca_file->string()) : std::nullopt);
  put_optional(out, options.proxy);
  put(out, std::to_string(request.headers.size()));
  for (const auto& h : request.headers) {
    put(out, h.name);
    put(out, h.value);
  }
  return out;
}

bool decode_request(std::string_view text, HttpRequest& request, HttpClientOptions& options) {
  Fields f(text);
  auto url = f.next();
  auto agent = f.next();
  auto connect = f.next_number();
  auto low_bytes = f.next_number();
  auto window = f.next_number();
  std::optional<std::string> deadline;
  if (!url || !agent || !connect || !low_bytes || !window || !f.next_optional(deadline)) {
    return false;
  }
  auto max_body = f.next_number();
  auto loopback = f.next();
  std::optional<std::string> ca_file;
  if (!max_body || !loopback || (*loopback != "0" && *loopback != "1") ||
      !f.next_optional(ca_file) || !f.next_optional(options.proxy)) {
    return false;
  }
  auto count = f.next_number();
  if (!count) return false;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto name = f.next();
    auto value = f.next();
    if (!name || !value) return false;
    request.headers.push_back({std::string(*name), std::string(*value)});
  }
  if (!f.done()) return false;
  request.url = std::string(*url);
  request.user_agent = std::string(*agent);
  request.bounds.connect_timeout = milliseconds(*connect);
  request.bounds.low_speed_bytes = *low_bytes;
  request.bounds.low_speed_window = milliseconds(*window);
  if (deadline) {
    auto ms = number(*deadline);
    if (!ms) return false;
    request.bounds.deadline = milliseconds(*ms);
  }
  request.bounds.max_body_bytes = *max_body;
  options.allow_loopback_http = *loopback == "1";
  if (ca_file) options.ca_file = std::filesystem::path(*ca_file);
  return true;
}

// No SIGPIPE on a socket whose reader has gone; the helper, whose standard output may also be a
// pipe when run by hand, ignores SIGPIPE as the whole program does.
bool write_all(int fd, std::string_view bytes) {
  bool socket = true;
  while (!bytes.empty()) {
    const ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                             : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_frame(int fd, char tag, std::string_view payload) {
  std::string frame(1, tag);
  put(frame, payload);
  return write_all(fd, frame);
}

// --- the client's side ---

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The scheme and host of an absolute address ("scheme://[user@]host[:port][/...]"), without
// libcurl. It only has to agree with libcurl's parser on the scheme, which is what production
// decides on; the helper parses again with libcurl before it connects.
Status scope_check(std::string_view url, bool allow_loopback_http) {
  const auto invalid = [&] { return make_error(fmt::format("{} is not a valid address", url)); };
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return invalid();
  const std::string_view scheme = url.substr(0, colon);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return invalid();
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return invalid();
    }
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return invalid();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // Only a port may follow the host.
  const std::string_view port = authority.substr(host.size());
  if (host.empty() || (!port.empty() && port.front() != ':') ||
      port.find_first_not_of("0123456789", 1) != std::string_view::npos) {
    return invalid();
  }
  const std::string s = ascii_lower(scheme);
  if (s == "https") return {};
  if (s == "http" && allow_loopback_http && is_loopback_host(ascii_lower(host))) return {};
  return make_error(fmt::format("{} is refused: only https addresses are fetched", url));
}

struct Frame {
  char tag = 0;
  std::string payload;
};

// Reads answer frames from the socket, waiting at most until a deadline when one is set.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  enum class Outcome { Frame, End, Malformed, TimedOut, Failed };

  Outcome next(Frame& frame, std::optional<Clock::time_point> until) {
    for (;;) {
      if (auto got = parse(frame)) return *got;
      // An end in the middle of a frame is an end too: how the helper ended says more.
      if (auto more = fill(until); more != Outcome::Frame) return more;
    }
  }

 private:
  // A whole frame from the buffer; none when more bytes are needed.
  std::optional<Outcome> parse(Frame& frame) {
    if (buf_.empty()) return std::nullopt;
    const char tag = buf_[0];
    if (tag != 'B' && tag != 'S' && tag != 'E') return Outcome::Malformed;
    const auto colon = buf_.find(':', 1);
    if (colon == std::string::npos) {
      return buf_.size() > 9 ? std::optional(Outcome::Malformed) : std::nullopt;
    }
    const auto len = number(std::string_view(buf_).substr(1, colon - 1));
    if (!len || *len > kMaxChunk) return Outcome::Malformed;
    if (buf_.size() < colon + 2 + *len) return std::nullopt;
    if (buf_[colon + 1 + *len] != ',') return Outcome::Malformed;
    frame.tag = tag;
    frame.payload.assign(buf_, colon + 1, *len);
    buf_.erase(0, colon + 2 + *len);
    return Outcome::Frame;
  }

  Outcome fill(std::optional<Clock::time_point> until) {
    for (;;) {
      int wait = -1;
      if (until) {
        const auto left = std::chrono::duration_cast<milliseconds>(*until - Clock::now()).count();
        if (left <= 0) return Outcome::TimedOut;
        wait = static_cast<int>(std::min<long long>(left, 60'000));
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Outcome::Failed;
      if (ready == 0) continue;
      char chunk[64 * 1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Outcome::Failed;
      if (n == 0) return Outcome::End;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return Outcome::Frame;
    }
  }

  int fd_;
  std::string buf_;
};

class HelperClient final : public HttpClient {
 public:
  explicit HelperClient(HelperClientOptions options) : options_(std::move(options)) {}

  Status permits(std::string_view url) const override {
    return scope_check(url, options_.http.allow_loopback_http);
  }

  Result<HttpResponse> get(const HttpRequest& request, const BodySink& sink) override {
    const std::string& url = request.url;
    if (auto ok = permits(url); !ok) return make_error(ok.error());
    if (options_.spawner == nullptr) {
      return make_error(
          fmt::format("{}: the HTTP helper could not start: no process service", url));
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return make_error(
          fmt::format("{}: the HTTP helper could not start: {}", url, errno_text(errno)));
    }
    FileHandle ours(pair[0]);
    auto theirs = std::make_shared<FileHandle>(pair[1]);

    ProcessSpec spec;
    spec.program = options_.program;
    spec.args = {std::string(kHttpHelperSwitch)};
    if (options_.env) spec.env = options_.env->snapshot();
    spec.in = StdStream::file(theirs);
    spec.out = StdStream::file(theirs);
    spec.die_with_parent = true;
    auto started = options_.spawner->spawn(spec);
    theirs.reset();
    spec.in = spec.out = {};
    if (!started) {
      return make_error(
          fmt::format("{}: the HTTP helper could not start: {}", url, started.error()));
    }
    // However the exchange ends, the helper is gone and reaped before this returns.
    struct Reaper {
      Child& child;
      bool answered = false;
      ~Reaper() {
        if (answered) {
          auto ended = child.wait(kExitGrace);
          if (ended && *ended) return;
        }
        (void)child.kill();
        (void)child.wait(std::nullopt);
      }
    } reaper{**started};

    // A helper that ended before it read the request may still have answered (an error, say):
    // what it wrote decides, not this write.
    if (write_all(ours.fd(), encode_request(request, options_.http))) {
      (void)::shutdown(ours.fd(), SHUT_WR);
    }

    std::optional<Clock::time_point> until;
    if (request.bounds.deadline) until = Clock::now() + *request.bounds.deadline + kExitGrace;
    FrameReader reader(ours.fd());
    std::uint64_t received = 0;
    for (Frame frame;;) {
      switch (reader.next(frame, until)) {
        case FrameReader::Outcome::Frame:
          break;
        case FrameReader::Outcome::End:
        case FrameReader::Outcome::Failed:
          return ended_without_answer(url, reaper.child);
        case FrameReader::Outcome::Malformed:
          return malformed(url);
        case FrameReader::Outcome::TimedOut:
          return make_error(fmt::format("{} did not answer in full within {}", url,
                                        seconds_text(*request.bounds.deadline)));
      }
      if (frame.tag == 'B') {
        received += frame.payload.size();
        if (received > request.bounds.max_body_bytes) {
          return make_error(fmt::format("the answer from {} is larger than {} bytes", url,
                                        request.bounds.max_body_bytes));
        }
        if (auto ok = sink(frame.payload); !ok) return make_error(ok.error());
        continue;
      }
      if (frame.tag == 'E') {
        reaper.answered = true;
        return make_error(frame.payload);
      }
      // 'S': "<status> <body bytes>"; the count must be what arrived.
      const auto space = frame.payload.find(' ');
      const auto status = number(std::string_view(frame.payload).substr(0, space));
      const auto bytes = space == std::string::npos
                             ? std::nullopt
                             : number(std::string_view(frame.payload).substr(space + 1));
      if (!status || !bytes || *bytes != received || *status > 999) return malformed(url);
      reaper.answered = true;
      return HttpResponse{static_cast<long>(*status), received};
    }
  }

 private:
  static Error malformed(const std::string& url) {
    return make_error(fmt::format("{}: the HTTP helper's answer is malformed", url));
  }

  // The answer's stream ended early: the helper crashed or was killed. Its end names which.
  static Error ended_without_answer(const std::string& url, Child& child) {
    auto ended = child.wait(milliseconds(1000));
    if (!ended || !*ended) {
      (void)child.kill();
      ended = child.wait(std::nullopt);
    }
    const std::string how = ended && *ended ? (*ended)->text() : "its end is unknown";
    return make_error(fmt::format("{}: the HTTP helper ended without an answer ({})", url, how));
  }

  HelperClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> make_helper_http_client(HelperClientOptions options) {
  return std::make_unique<HelperClient>(std::move(options));
}

int serve_http_helper() {
  constexpr int in = 0, out = 1;
  std::string text;
  for (char chunk[16 * 1024];;) {
    const ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kMaxRequest) return 1;
  }
  HttpRequest request;
  HttpClientOptions options;
  if (!decode_request(text, request, options)) {
    return write_frame(out, 'E', "the HTTP helper's request is malformed") ? 0 : 1;
  }
  auto client = make_http_client(std::move(options));
  auto got = client->get(request, [&](std::string_view chunk) -> Status {
    while (!chunk.empty()) {
      const std::string_view part = chunk.substr(0, kMaxChunk);
      if (!write_frame(out, 'B', part)) return make_error("the HTTP helper's client has gone");
      chunk.remove_prefix(part.size());
    }
    return {};
  });
  const bool sent = got ? write_frame(out, 'S', fmt::format("{} {}", got->status, got->body_bytes))
                        : write_frame(out, 'E', got.error());
  return sent ? 0 : 1;
}

}  // namespace norvu_lib::platform
