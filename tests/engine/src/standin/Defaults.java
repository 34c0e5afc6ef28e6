package standin;

import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.util.LinkedHashMap;
import java.util.Map;

/** The engine's ordinary answers, before a test's rule changes them. */
final class Defaults {
  static final String TITLE = "norvu engine (stand-in)";

  static final class Reply {
    final int status;
    final String contentType;
    final byte[] body;

    Reply(int status, String contentType, String body) {
      this.status = status;
      this.contentType = contentType;
      this.body = body.getBytes(StandardCharsets.UTF_8);
    }
  }

  private Defaults() {}

  static Reply reply(String path, String query, Control control) {
    final String json = "application/json";
    final String text = "text/plain; charset=utf-8";
    final String html = "text/html; charset=utf-8";
    switch (path) {
      case "/":
        return new Reply(200, html, interfacePage(control));
      case "/__test/script":
        return new Reply(200, "application/javascript; charset=utf-8", testScript(control));
      case "/api/v2/system/info": {
        Map<String, Object> info = new LinkedHashMap<>();
        info.put("name", TITLE);
        info.put("version", "0.0.0-stand-in");
        info.put("pid", Engine.PID);
        return new Reply(200, json, Json.write(info));
      }
      case "/api/v2/system/shutdown":
        return new Reply(200, json, "{\"ok\":true}");
      case "/api/v2/system/jobs/running-count":
        return new Reply(200, text, "0");
      case "/api/v2/system/busy":
        return new Reply(200, json, "{\"busy\":false}");
      default:
        break;
    }
    final String titlePrefix = "/api/v2/norvuapp/title/";
    final String runPrefix = "/api/v2/norvuapp/run/";
    if (path.startsWith(titlePrefix) && path.length() > titlePrefix.length()) {
      return new Reply(200, text, "App " + decode(path.substring(titlePrefix.length())));
    }
    if (path.startsWith(runPrefix) && path.length() > runPrefix.length()) {
      String id = decode(path.substring(runPrefix.length()));
      String lang = "";
      for (String pair : query.split("&")) {
        if (pair.startsWith("lang=")) {
          lang = decode(pair.substring(5));
        }
      }
      return new Reply(200, html, appPage(id, lang));
    }
    return new Reply(404, text, "not found\n");
  }

  private static String decode(String s) {
    try {
      return URLDecoder.decode(s.replace("+", "%2B"), StandardCharsets.UTF_8);
    } catch (IllegalArgumentException e) {
      return s;
    }
  }

  static String escapeHtml(String s) {
    StringBuilder out = new StringBuilder();
    for (char c : s.toCharArray()) {
      switch (c) {
        case '<':
          out.append("&lt;");
          break;
        case '>':
          out.append("&gt;");
          break;
        case '&':
          out.append("&amp;");
          break;
        case '"':
          out.append("&quot;");
          break;
        case '\'':
          out.append("&#39;");
          break;
        default:
          out.append(c);
      }
    }
    return out.toString();
  }

  private static String appPage(String id, String lang) {
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>App " + escapeHtml(id)
        + "</title></head>\n<body><h1 id=\"app\">" + escapeHtml(id) + "</h1><p id=\"lang\">"
        + escapeHtml(lang) + "</p>\n<script>\n"
        // Tells the test whether the page got the program's bridge (app pages must not).
        + "fetch('/__test/result', {method: 'POST', headers: {'Content-Type': 'application/json'},\n"
        + "    body: JSON.stringify({name: 'app-page', value: {bridge: window.norvu !== undefined},\n"
        + "        page: location.href})}).then(function () {}, function () {});\n"
        + "</script></body></html>\n";
  }

  /**
   * The interface page. Its inline script is the only code that knows the bridge's page-side
   * shape; it must keep working when the bridge is missing, so a broken bridge is reported rather
   * than thrown.
   */
  private static String interfacePage(Control control) {
    long heartbeat = control.number("heartbeat_ms", 3000);
    String script = control.text("script");
    boolean hasScript = script != null && !script.isEmpty();
    return "<!doctype html>\n"
        + "<html><head><meta charset=\"utf-8\"><title>" + TITLE + "</title>\n"
        + "<style>body{font-family:sans-serif;background:#fafafa;color:#222;margin:2em}</style>"
        + "</head>\n"
        + "<body>\n<h1 id=\"view\">" + TITLE + "</h1>\n<ul id=\"facts\"></ul>\n<script>\n"
        + "(function () {\n"
        + "  var heartbeatMs = " + heartbeat + ";\n"
        + "  function text(e) {\n"
        + "    if (typeof e === 'string') return e;\n"
        + "    if (e && e.message !== undefined) return String(e.message);\n"
        + "    return String(e);\n"
        + "  }\n"
        + "  function report(name, value) {\n"
        + "    var body = JSON.stringify({name: String(name),\n"
        + "        value: value === undefined ? null : value, page: location.href});\n"
        + "    return fetch('/__test/result', {method: 'POST',\n"
        + "        headers: {'Content-Type': 'application/json'}, body: body})\n"
        + "        .then(function () {}, function () {});\n"
        + "  }\n"
        + "  function invoke(command, args) {\n"
        + "    if (!window.norvu) return Promise.reject('no-bridge');\n"
        + "    return Promise.resolve().then(function () {\n"
        + "      return window.norvu.invoke(command, args === undefined ? {} : args);\n"
        + "    }).catch(function (e) {\n"
        + "      report('rejection', {command: command, error: text(e)});\n"
        + "      throw e;\n"
        + "    });\n"
        + "  }\n"
        + "  function listen(event, handler) { return window.norvu.listen(event, handler); }\n"
        + "  function record(event) {\n"
        + "    return listen(event, function (p) { report('event:' + event, p); });\n"
        + "  }\n"
        + "  function showView() {\n"
        + "    document.getElementById('view').textContent =\n"
        + "        location.hash === '#/gallery' ? 'gallery' : '" + TITLE + "';\n"
        + "  }\n"
        + "  var hasScript = " + hasScript + ";\n"
        + "  // What a user sees without a test script: a few of the program's answers.\n"
        + "  function showFacts() {\n"
        + "    var list = document.getElementById('facts');\n"
        + "    ['get_sidecar_port', 'get_workspace_path', 'autostart_get', 'get_os_username',\n"
        + "     'get_device_id'].forEach(function (command) {\n"
        + "      var item = document.createElement('li');\n"
        + "      list.appendChild(item);\n"
        + "      window.norvu.invoke(command, {}).then(function (v) {\n"
        + "        item.textContent = command + ': ' + JSON.stringify(v);\n"
        + "      }, function (e) { item.textContent = command + ' failed: ' + text(e); });\n"
        + "    });\n"
        + "  }\n"
        + "  window.addEventListener('hashchange', showView);\n"
        + "  showView();\n"
        + "  window.addEventListener('error', function (e) { report('page-error', text(e)); });\n"
        + "  var started = false;\n"
        + "  function start() {\n"
        + "    if (started) return;\n"
        + "    started = true;\n"
        + "    if (!window.norvu) { report('no-bridge', location.href); return; }\n"
        + "    if (heartbeatMs > 0) {\n"
        + "      var beat = function () { invoke('ui_heartbeat', {}).catch(function () {}); };\n"
        + "      beat();\n"
        + "      setInterval(beat, heartbeatMs);\n"
        + "    }\n"
        + "    if (!hasScript) showFacts();\n"
        + "    if (typeof window.standinScript === 'function') {\n"
        + "      Promise.resolve().then(function () {\n"
        + "        return window.standinScript(report, invoke, listen, record);\n"
        + "      }).catch(function (e) { report('script-error', text(e)); });\n"
        + "    }\n"
        + "  }\n"
        + "  window.standin = {report: report, invoke: invoke, listen: listen, record: record,\n"
        + "      start: start};\n"
        + "})();\n"
        + "</script>\n"
        + (hasScript ? "<script src=\"/__test/script\"></script>\n" : "")
        + "<script>\n"
        + "if (window.norvu) window.standin.start();\n"
        + "else window.addEventListener('load', function () { window.standin.start(); });\n"
        + "</script>\n"
        + "</body></html>\n";
  }

  /** The test's script as the body of an async function, so it may await the bridge. */
  private static String testScript(Control control) {
    String script = control.text("script");
    return "window.standinScript = async function (report, invoke, listen, record) {\n"
        + (script == null ? "" : script) + "\n};\n";
  }
}
