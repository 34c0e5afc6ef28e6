#include "platform/gtk/bridge.h"

namespace norvu_lib::platform::gtk::bridge {

namespace {

std::string js_string(std::string_view text) {
  // JSON string syntax is valid JavaScript; with ensure_ascii it holds no raw line separators.
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

const std::string& isolated_script() {
  static const std::string script = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.norvuIpc;
  if (!port) return;
  const doc = document;
  const send = (detail) => doc.dispatchEvent(new CustomEvent('norvu:ipc-reply', { detail }));
  let inFlight = 0;
  doc.addEventListener('norvu:ipc-request', (ev) => {
    if (typeof ev.detail !== 'string') return;
    let req;
    try { req = JSON.parse(ev.detail); } catch (e) { return; }
    if (req === null || typeof req !== 'object' || typeof req.id !== 'number') return;
    const id = req.id;
    if (inFlight >= @MAX_IN_FLIGHT@) {
      send(JSON.stringify({ id, ok: false,
        error: 'too many calls: at most @MAX_IN_FLIGHT@ may wait for their replies at once' }));
      return;
    }
    const named = typeof req.cmd === 'string';
    // Read here, in this world: a page script cannot redefine what this world's location says.
    const message = {
      origin: window.location.origin,
      cmd: named ? req.cmd : String(JSON.stringify(req.cmd)),
      named,
      body: String(JSON.stringify({ args: req.args })),
    };
    inFlight++;
    port.postMessage(message).then(
      (text) => {
        inFlight--;
        let r;
        try { r = JSON.parse(text); } catch (e) { r = { ok: false, error: 'malformed reply' }; }
        send(JSON.stringify({ id, ok: r.ok === true, value: r.value, error: r.error }));
      },
      (err) => {
        inFlight--;
        send(JSON.stringify({ id, ok: false, error: String(err && err.message ? err.message : err) }));
      });
  });
  window.__norvuDispatch = (text) => doc.dispatchEvent(new CustomEvent('norvu:event', { detail: text }));
})();
)JS";
  static const std::string filled = [] {
    std::string out = script;
    const std::string mark = "@MAX_IN_FLIGHT@";
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) {
      out.replace(at, mark.size(), std::to_string(kMaxCallsInFlight));
    }
    return out;
  }();
  return filled;
}

const std::string& page_script() {
  static const std::string script = R"JS((() => {
  if (window.norvu) return;
  const doc = document;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  doc.addEventListener('norvu:ipc-reply', (ev) => {
    if (typeof ev.detail !== 'string') return;
    let r;
    try { r = JSON.parse(ev.detail); } catch (e) { return; }
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value === undefined ? null : r.value); else p.reject(r.error);
  });
  doc.addEventListener('norvu:event', (ev) => {
    if (typeof ev.detail !== 'string') return;
    let m;
    try { m = JSON.parse(ev.detail); } catch (e) { return; }
    const set = listeners.get(m.event);
    if (!set) return;
    for (const h of Array.from(set)) {
      try { h(m.payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    let detail;
    try {
      detail = JSON.stringify({ id, cmd: command, args: args === undefined ? {} : args });
    } catch (e) {
      reject(String(e));
      return;
    }
    pending.set(id, { resolve, reject });
    doc.dispatchEvent(new CustomEvent('norvu:ipc-request', { detail }));
  });
  const listen = (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('handler must be a function');
    const key = String(event);
    let set = listeners.get(key);
    if (!set) { set = new Set(); listeners.set(key, set); }
    const entry = (p) => handler(p);
    set.add(entry);
    return () => { set.delete(entry); };
  };
  Object.defineProperty(window, 'norvu', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  return script;
}

std::string dispatch_script(std::string_view event, const Json& payload) {
  Json message = Json::object();
  message["event"] = std::string(event);
  message["payload"] = payload;
  const std::string text = message.dump(-1, ' ', true, Json::error_handler_t::replace);
  return "window.__norvuDispatch && window.__norvuDispatch(" + js_string(text) + ");";
}

std::string reply_ok(const Json& value) {
  Json r = Json::object();
  r["ok"] = true;
  r["value"] = value;
  return r.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string reply_error(std::string_view message) {
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = std::string(message);
  return r.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace norvu_lib::platform::gtk::bridge
