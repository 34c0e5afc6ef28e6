// The HTTP client on libcurl.
//
// The low-speed floor and the overall deadline are kept here, in the progress callback, rather than
// with libcurl's own options: libcurl ends all of its time limits with one error code, and the
// caller is told which bound was hit. libcurl bounds the connection phase (TLS included).
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/shared_library.h"
#include "common/text.h"
#include "platform/http.h"

namespace norvu_lib::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libcurl is opened on the first exchange, not linked: through its TLS, SSH, LDAP and Kerberos
// libraries it would add megabytes and their relocations to every start, also to one that fetches
// nothing (a second start that only hands its arguments over) and to a launch at log-in in the
// minute before its first update check.
struct CurlLibrary {
  // Each pointer is typed from the libcurl header's own declaration, so calls through it are
  // checked like direct calls. open_curl fills them all.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_free) free = nullptr;
};

Result<CurlLibrary> open_curl() {
  auto so = SharedLibrary::open("libcurl.so.4");
  if (!so) return make_error(so.error());
  CurlLibrary l;
  // Every symbol is looked up, and the first one missing fails the whole load.
  for (const Status& found :
       {so->find("curl_global_init", l.global_init), so->find("curl_easy_init", l.easy_init),
        so->find("curl_easy_cleanup", l.easy_cleanup), so->find("curl_easy_setopt", l.easy_setopt),
        so->find("curl_easy_getinfo", l.easy_getinfo),
        so->find("curl_easy_perform", l.easy_perform),
        so->find("curl_easy_strerror", l.easy_strerror),
        so->find("curl_slist_append", l.slist_append),
        so->find("curl_slist_free_all", l.slist_free_all), so->find("curl_url", l.url),
        so->find("curl_url_cleanup", l.url_cleanup), so->find("curl_url_get", l.url_get),
        so->find("curl_url_set", l.url_set), so->find("curl_free", l.free)}) {
    if (!found) return make_error(found.error());
  }
  // The global set-up runs once, here, before any handle exists; a static's initialisation keeps
  // a second thread out until it is done.
  if (const CURLcode rc = l.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return make_error(fmt::format("libcurl cannot be initialised ({})", static_cast<int>(rc)));
  }
  return l;
}

const Result<CurlLibrary>& curl_library() {
  // The open runs once. A failure is cached too, so every later call sees the same error without
  // retrying.
  static const Result<CurlLibrary> library = open_curl();
  return library;
}

// Only once curl_library() has opened it.
const CurlLibrary& lib() {
  // Dereferences without checking. permits tests curl_library() first, and get calls permits
  // before any other libcurl use.
  return *curl_library();
}

// Only meaningful when curl_library() holds an error.
Error no_client(std::string_view url) {
  return make_error(
      fmt::format("{}: the HTTP client could not start: {}", url, curl_library().error()));
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

struct UrlHandle {
  // The handle is made on construction. It can be null, which permits checks before using it.
  CURLU* h = lib().url();
  ~UrlHandle() { lib().url_cleanup(h); }
};

std::optional<std::string> url_part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  // The part is copied into a std::string and libcurl's buffer is released with curl_free. A
  // missing part yields empty.
  if (lib().url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  lib().free(out);
  return s;
}

// Records why a callback cut the exchange short. None means libcurl ended on its own, and rc then
// decides the result.
enum class Stop { None, Deadline, LowSpeed, TooLarge, Status, Sink };

// Per-call state shared with the three callbacks through their user pointer. It lives on get's
// stack for the whole of easy_perform.
struct Exchange {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const BodySink* sink = nullptr;
  Clock::time_point start;
  Stop stop = Stop::None;
  std::string sink_error;
  // Counts only the bytes the sink accepted.
  std::uint64_t received = 0;
  // (time, bytes so far) once connected, thinned to a few per second.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
  // The previous dlnow value. A drop below it means a redirect restarted the count.
  curl_off_t last_dlnow = 0;
};

bool status_ok(long status) {
  return status >= 200 && status <= 299;
}

long response_code(CURL* curl) {
  long code = 0;
  lib().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool connected(CURL* curl) {
  curl_off_t t = 0;
  lib().easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &t);
  // A pre-transfer time above zero means the connection, TLS included, is set up.
  return t > 0;
}

// Called for each header line, but acts only on the blank line that ends a head. Returning less
// than len makes libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") return len;
  // The end of one answer's head: decide before any body byte arrives.
  const long status = response_code(ex->curl);
  // Interim 1xx heads and redirect 3xx heads pass through, so the head of the final answer
  // decides.
  if ((status >= 100 && status <= 199) || (status >= 300 && status <= 399)) return len;
  if (!status_ok(status)) {
    ex->stop = Stop::Status;
    return 0;
  }
  curl_off_t announced = -1;
  lib().easy_getinfo(ex->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // libcurl reports -1 when no length was announced. That and 0 skip this check, and on_body still
  // enforces the cap.
  if (announced > 0 && static_cast<std::uint64_t>(announced) > ex->request->bounds.max_body_bytes) {
    ex->stop = Stop::TooLarge;
    return 0;
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  // A 3xx that was not followed carries a body too; it is not the answer's.
  if (!status_ok(response_code(ex->curl))) {
    ex->stop = Stop::Status;
    return 0;
  }
  // With a cap of 1000, 900 bytes received and a 200-byte chunk, the exchange stops before the
  // sink sees the chunk.
  if (ex->received + len > ex->request->bounds.max_body_bytes) {
    ex->stop = Stop::TooLarge;
    return 0;
  }
  if (auto ok = (*ex->sink)(std::string_view(data, len)); !ok) {
    ex->stop = Stop::Sink;
    ex->sink_error = ok.error();
    return 0;
  }
  ex->received += len;
  return len;
}

// Returning nonzero aborts the transfer. The deadline is checked first, and even before a
// connection exists.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  const auto& b = ex->request->bounds;
  const auto now = Clock::now();
  if (b.deadline && now - ex->start >= *b.deadline) {
    ex->stop = Stop::Deadline;
    return 1;
  }
  // The speed floor is not measured until connected; the connect time-out bounds that phase.
  if (!connected(ex->curl)) return 0;
  // A followed redirect starts the count again.
  if (dlnow < ex->last_dlnow) ex->samples.clear();
  ex->last_dlnow = dlnow;
  const auto bytes = static_cast<std::uint64_t>(dlnow);
  // At most one sample is taken every 100 ms, which keeps the deque short.
  if (ex->samples.empty() || now - ex->samples.back().first >= milliseconds(100)) {
    ex->samples.emplace_back(now, bytes);
  }
  // The reference is the newest sample at least one window old.
  const auto window = b.low_speed_window;
  while (ex->samples.size() >= 2 && now - ex->samples[1].first >= window) ex->samples.pop_front();
  const auto& [t0, b0] = ex->samples.front();
  // No judgement is made until some sample is a full window old.
  if (now - t0 >= window) {
    // The needed amount is rate times elapsed time. With 1000 bytes/s and a reference 12 s old,
    // fewer than 12000 new bytes means LowSpeed.
    const auto needed =
        static_cast<double>(b.low_speed_bytes) * std::chrono::duration<double>(now - t0).count();
    if (static_cast<double>(bytes - b0) < needed) {
      ex->stop = Stop::LowSpeed;
      return 1;
    }
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { lib().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { lib().slist_free_all(l); }
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {}

  // Parses the address with libcurl's URL API. https is always allowed. http is allowed only for a
  // loopback host, and only when the options permit it.
  Status permits(std::string_view url) const override {
    if (!curl_library()) return no_client(url);
    UrlHandle u;
    if (u.h == nullptr ||
        lib().url_set(u.h, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
      return make_error(fmt::format("{} is not a valid address", url));
    }
    const auto scheme = url_part(u.h, CURLUPART_SCHEME);
    const auto host = url_part(u.h, CURLUPART_HOST);
    if (!scheme || !host || host->empty()) {
      return make_error(fmt::format("{} is not a valid address", url));
    }
    const std::string s = ascii_lower(*scheme);
    if (s == "https") return {};
    if (s == "http" && options_.allow_loopback_http && is_loopback_host(ascii_lower(*host)))
      return {};
    return make_error(fmt::format("{} is refused: only https addresses are fetched", url));
  }

  Result<HttpResponse> get(const HttpRequest& request, const BodySink& sink) override {
    if (auto ok = permits(request.url); !ok) return make_error(ok.error());
    std::unique_ptr<CURL, CurlDeleter> curl(lib().easy_init());
    if (!curl) return make_error(fmt::format("{}: the HTTP client could not start", request.url));
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& h : request.headers) {
      // "Name;" is libcurl's way to send a header with an empty value; "Name:" would remove it.
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      curl_slist* next = lib().slist_append(headers.get(), line.c_str());
      if (next == nullptr) return make_error(fmt::format("{}: out of memory", request.url));
      (void)headers.release();
      headers.reset(next);
    }

    Exchange ex;
    ex.curl = c;
    ex.request = &request;
    ex.sink = &sink;
    ex.start = Clock::now();
    // libcurl writes its message here during easy_perform. Zeroing it first lets an empty buffer
    // mean "no message".
    char errbuf[CURL_ERROR_SIZE] = {};

    const auto& b = request.bounds;
    milliseconds connect = b.connect_timeout;
    // The connect time-out never exceeds the deadline.
    if (b.deadline) connect = std::min(connect, *b.deadline);
    // Redirects are limited to the same protocols as the first request.
    const char* protocols = options_.allow_loopback_http ? "http,https" : "https";

    lib().easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its time-outs.
    lib().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(c, CURLOPT_HTTPGET, 1L);
    lib().easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    lib().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    lib().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    lib().easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    lib().easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    lib().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    lib().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) {
      lib().easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
      // Clearing CAPATH makes ca_file the only source of trusted certificates.
      lib().easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if (options_.proxy) lib().easy_setopt(c, CURLOPT_PROXY, options_.proxy->c_str());
    lib().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    // Only a backstop: the progress callback ends the exchange at the deadline itself.
    if (b.deadline) {
      // The extra 2000 ms lets on_progress hit the deadline first and report it as such.
      lib().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(b.deadline->count() + 2000));
    }
    lib().easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    // headers stays alive until get returns, past easy_perform.
    lib().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    lib().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    lib().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    lib().easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    lib().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    lib().easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    // Progress callbacks are off by default; on_progress needs them on.
    lib().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    lib().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib().easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

    const CURLcode rc = lib().easy_perform(c);
    const std::string& url = request.url;
    // A callback's reason takes precedence over rc, because an abort from a callback produces only
    // a generic libcurl error code.
    switch (ex.stop) {
      case Stop::Deadline:
        return make_error(
            fmt::format("{} did not answer in full within {}", url, seconds_text(*b.deadline)));
      case Stop::LowSpeed:
        return make_error(fmt::format("{} sent less than {} bytes/s for {}", url, b.low_speed_bytes,
                                      seconds_text(b.low_speed_window)));
      case Stop::TooLarge:
        return make_error(
            fmt::format("the answer from {} is larger than {} bytes", url, b.max_body_bytes));
      case Stop::Sink:
        return make_error(ex.sink_error);
      case Stop::Status:
        // A non-2xx answer is a response with its status and zero bytes, not an error; the caller
        // judges the status.
        return HttpResponse{response_code(c), 0};
      case Stop::None:
        break;
    }
    const std::string detail = errbuf[0] != '\0' ? errbuf : lib().easy_strerror(rc);
    switch (rc) {
      case CURLE_OK: {
        const long status = response_code(c);
        // The byte count is reported only for a 2xx status.
        return HttpResponse{status, status_ok(status) ? ex.received : 0};
      }
      case CURLE_OPERATION_TIMEDOUT:
        // Either the backstop fired or libcurl's own time-out ran out after the deadline had
        // passed.
        if (b.deadline && Clock::now() - ex.start >= *b.deadline) {
          return make_error(
              fmt::format("{} did not answer in full within {}", url, seconds_text(*b.deadline)));
        }
        // Not connected means the connect time-out ran out.
        if (!connected(c)) {
          return make_error(
              fmt::format("no connection to {} within {}", url, seconds_text(connect)));
        }
        return make_error(fmt::format("{}: {}", url, detail));
      case CURLE_PARTIAL_FILE:
        return make_error(fmt::format("the answer from {} ended early: {}", url, detail));
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_SEND_ERROR:
        return make_error(fmt::format("the connection to {} broke: {}", url, detail));
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE:
        return make_error(fmt::format("no secure connection to {}: {}", url, detail));
      default:
        return make_error(fmt::format("{}: {}", url, detail));
    }
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

// libcurl is not loaded here; the first permits or get call loads it.
std::unique_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

}  // namespace norvu_lib::platform
