// The embedded assets on the shell's own scheme. WebKit treats the scheme as secure (no
// mixed-content downgrade of the splash page) and local (remote pages cannot load or frame it).

#include <fmt/format.h>

#include <string>

#include "platform/gtk/shell_impl.h"

namespace norvu_lib::platform::gtk {

namespace {

// One file extension paired with the Content-Type sent for it.
struct ContentType {
  std::string_view ext;
  const char* type;
};

// Searched first to last as exact, case-sensitive suffixes, so "LOGO.PNG" matches nothing here.
constexpr ContentType kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
};

// Compares the path's tail with each extension: "/app.min.js" matches ".js" and gets
// text/javascript, and a path with no listed suffix gets application/octet-stream.
const char* content_type_for(std::string_view path) {
  for (const auto& t : kTypes) {
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext)
      return t.type;
  }
  return "application/octet-stream";
}

// Streams body with its exact length as the response; the caller keeps its own reference to body
// and releases it after this returns.
void finish(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* body,
            const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Every refusal answers 404 with the path in the text, whether the host was wrong, no loader was
// set or the asset was missing.
void not_found(WebKitURISchemeRequest* request, const std::string& path) {
  const std::string text = fmt::format("Not Found: {}", path);
  GBytes* body = g_bytes_new(text.data(), text.size());
  finish(request, 404, "Not Found", body, "text/plain; charset=utf-8");
  g_bytes_unref(body);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A URI that does not parse leaves host and path empty, so it ends in not_found for /index.html.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::string host, path;
  if (parsed != nullptr) {
    host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
  }
  // The root maps to the index, so a request for "/" or for no path at all loads /index.html.
  if (path.empty() || path == "/") path = "/index.html";
  const auto& load = impl->options.load_asset;
  // Only the configured asset host is served; any other host gets 404, even for a path the loader
  // has.
  if (!load || host != impl->options.asset_host) {
    not_found(request, path);
    return;
  }
  // An empty result from the loader means the asset does not exist.
  auto bytes = load(path);
  if (!bytes) {
    not_found(request, path);
    return;
  }
  // The bytes are copied into GBytes here, so the loaded buffer does not have to outlive the
  // response.
  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  finish(request, 200, "OK", body, content_type_for(path));
  g_bytes_unref(body);
}

}  // namespace

// An empty asset_scheme registers nothing. Otherwise this Impl is the handler's data, so it must
// stay alive for as long as the web context can route requests on the scheme.
void GtkShell::Impl::register_asset_scheme() {
  const std::string& scheme = options.asset_scheme;
  if (scheme.empty()) return;
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
}

}  // namespace norvu_lib::platform::gtk
