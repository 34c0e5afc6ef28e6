#pragma once
// HTTP GET with TLS for the updater: the update manifest and the update package. Every exchange is
// bounded: a connect time-out, a low-speed floor, an optional overall deadline and a body cap.
// Only https addresses are fetched; a client made for tests may also fetch plain http from the
// loopback host, and may trust a test CA. Those are explicit options of the client, never read
// from the environment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace norvu_lib::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpBounds {
  // The connection phase, TLS handshake included.
  std::chrono::milliseconds connect_timeout{30'000};
  // Once connected, the exchange ends when fewer than low_speed_bytes per second arrive on average
  // over a whole low_speed_window (a peer that sends nothing counts as 0 bytes/s).
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::milliseconds low_speed_window{30'000};
  // The whole exchange, connection included; none: no overall limit.
  std::optional<std::chrono::milliseconds> deadline;
  // A body that announces or reaches more bytes than this is refused (0: any body is).
  std::uint64_t max_body_bytes = 0;
};

struct HttpRequest {
  std::string url;
  // Sent byte for byte as given; the caller has checked them. A header named here replaces the
  // client's own of that name (User-Agent, Accept).
  std::vector<HttpHeader> headers;
  std::string user_agent;
  HttpBounds bounds;
};

struct HttpResponse {
  long status = 0;
  std::uint64_t body_bytes = 0;  // handed to the sink
};

// Takes the body of a 2xx answer chunk by chunk; an error ends the exchange with that error.
using BodySink = std::function<Status(std::string_view chunk)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Whether this client fetches the address at all; the error says why not.
  virtual Status permits(std::string_view url) const = 0;
  // One GET, redirects followed (at most 5, each to a permitted scheme). A final status outside
  // 200-299 is no error here: the exchange ends before its body and the status is returned, with
  // nothing handed to the sink. Errors name the address and the bound that was hit.
  virtual Result<HttpResponse> get(const HttpRequest& request, const BodySink& sink) = 0;
};

struct HttpClientOptions {
  // Tests only: also fetch plain http from 127.0.0.1, localhost and [::1].
  bool allow_loopback_http = false;
  // Tests only: trust this CA bundle instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // None: the proxy variables of the environment (https_proxy, no_proxy ...), as every other
  // program on the machine uses them; "": no proxy at all.
  std::optional<std::string> proxy;
};

// The libcurl client. Safe to use from several threads at once.
std::unique_ptr<HttpClient> make_http_client(HttpClientOptions options = {});

class Spawner;
class Environment;

// The program's client: each exchange runs the libcurl client above in a child process, the
// program's own executable started with kHttpHelperSwitch, so that libcurl and its TLS, SSH, LDAP
// and Kerberos libraries (several megabytes that stay mapped once opened) never enter the long-
// lived UI process. The price is the loader's work for a start of the executable, about 0.1 s of
// processor time per exchange, a few exchanges every four hours. Answers and errors are the
// libcurl client's. `permits` decides here, without libcurl; the helper checks the address again
// with libcurl's parser before it connects. Safe to use from several threads at once: each
// exchange has a child of its own, killed when the exchange ends early or the calling thread ends.
struct HelperClientOptions {
  std::filesystem::path program;  // absolute; "/proc/self/exe" is this very executable
  Spawner* spawner = nullptr;
  const Environment* env = nullptr;  // the child's environment (proxy variables)
  HttpClientOptions http;
};
std::unique_ptr<HttpClient> make_helper_http_client(HelperClientOptions options);

// The helper's command line: `<program> --http-helper`. It reads one request from its standard
// input up to its end and answers on its standard output.
inline constexpr std::string_view kHttpHelperSwitch = "--http-helper";
// The helper's side, for main: the exit code of the process.
int serve_http_helper();

}  // namespace norvu_lib::platform
