/*
 * Builds the two scripts injected into every frame and the JSON texts that travel back to them.
 * The isolated script takes 'norvu:ipc-request' events from the page and caps how many calls may
 * wait at once. It posts an array to the norvuIpc handler: the frame's origin, the command,
 * whether the command was a string, and the arguments' JSON. It answers with a 'norvu:ipc-reply'
 * event carrying the request's id. The page script defines window.norvu, settles pending promises
 * by that id, and routes 'norvu:event' events (raised by window.__norvuDispatch with
 * dispatch_script's output) to listeners by event name. reply_text, reply_ok and reply_error
 * produce the text the isolated script parses, and a null success travels as no text at all.
 */
#include "platform/gtk/bridge.h"

namespace norvu_lib::platform::gtk::bridge {

namespace {

// Quotes text as a JavaScript string literal by dumping it as a JSON string: the third argument,
// true, escapes every non-ASCII character, and the replace handler substitutes invalid UTF-8
// rather than throwing. For example, a text holding a double quote comes back wrapped in quotes
// with that quote escaped as \".
std::string js_string(std::string_view text) {
  // JSON string syntax is valid JavaScript; with ensure_ascii it holds no raw line separators.
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

// Built once, since a function-local static is initialised a single time even with concurrent
// callers, and returned by reference, so every caller shares one string for the life of the
// process.
const std::string& isolated_script() {
  // The script does nothing when the norvuIpc handler is absent. A request whose detail is not a
  // string, not JSON, or has no numeric id is dropped unanswered, because without an id no reply
  // could be matched. A non-string cmd is sent as its JSON text with the third element false.
  // inFlight rises only after the limit check and falls on either outcome of postMessage, so a
  // refused call never counts against the limit.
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
    const message = [
      window.location.origin,
      named ? req.cmd : String(JSON.stringify(req.cmd)),
      named,
      String(JSON.stringify({ args: req.args })),
    ];
    inFlight++;
    port.postMessage(message).then(
      (text) => {
        inFlight--;
        let r;
        if (text === null) {
          r = { ok: true, value: null };
        } else {
          try { r = JSON.parse(text); } catch (e) { r = { ok: false, error: 'malformed reply' }; }
        }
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
  // Puts kMaxCallsInFlight in place of every @MAX_IN_FLIGHT@ mark, so both the script's check and
  // its error text use the C++ constant. A lambda run once gives a second static that is computed
  // a single time from the raw script.
  static const std::string filled = [] {
    std::string out = script;
    const std::string mark = "@MAX_IN_FLIGHT@";
    // Searching again from the start of the inserted digits cannot find the same mark twice,
    // because the digits hold no '@'. With 64, each 15-character mark becomes the two characters
    // "64".
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) {
      out.replace(at, mark.size(), std::to_string(kMaxCallsInFlight));
    }
    return out;
  }();
  return filled;
}

// Returns the script unchanged: it has no marks to fill.
const std::string& page_script() {
  // The script returns early when window.norvu already exists, and it defines that property as
  // non-writable, non-configurable and frozen, so the page cannot swap invoke or a group. A value
  // that JSON.stringify throws on, such as a cyclic object, rejects at once, before any id becomes
  // pending. Listeners run over a copy of their set, so one that unsubscribes itself does not
  // upset the loop. A listener's exception is rethrown from a timer so the remaining listeners
  // still run. base64 converts in chunks of 0x8000 bytes to bound the argument count of
  // fromCharCode.apply.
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
  // The shell's services, one frozen object per group; each method calls "<group>.<operation>".
  const pick = (options, keys) => {
    const out = {};
    if (options !== null && typeof options === 'object') {
      for (const k of keys) if (options[k] !== undefined) out[k] = options[k];
    }
    return out;
  };
  const rid = (handle) =>
    (handle !== null && typeof handle === 'object' && 'rid' in handle) ? handle.rid : handle;
  const base64 = (bytes) => {
    let view = bytes;
    if (bytes instanceof ArrayBuffer) view = new Uint8Array(bytes);
    else if (ArrayBuffer.isView(bytes)) {
      view = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    } else if (Array.isArray(bytes)) view = Uint8Array.from(bytes);
    else return bytes;  // the program names what is wrong with it
    let text = '';
    for (let i = 0; i < view.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  const op = (name, args) => invoke(name, args === undefined ? {} : args);
  const message = (name) => (text, options) =>
    op(name, Object.assign(pick(typeof options === 'string' ? { title: options } : options,
                                ['title', 'kind']), { message: text }));
  const onLabel = (name) => (label) => op(name, label === undefined ? {} : { label });
  const windowOps = {};
  for (const name of ['outerPosition', 'innerPosition', 'innerSize', 'outerSize', 'scaleFactor',
                      'currentMonitor', 'primaryMonitor', 'availableMonitors', 'cursorPosition',
                      'isMaximized', 'isMinimized', 'isFullscreen', 'isVisible', 'isFocused',
                      'isDecorated', 'isResizable', 'title', 'theme', 'toggleMaximize', 'show',
                      'hide', 'setFocus']) {
    windowOps[name] = onLabel('window.' + name);
  }
  const appListeners = [];
  const groups = {
    app: {
      getName: () => op('app.getName'),
      getVersion: () => op('app.getVersion'),
      getIdentifier: () => op('app.getIdentifier'),
      getShellVersion: () => op('app.getShellVersion'),
      getBundleType: () => op('app.getBundleType'),
      supportsMultipleWindows: () => op('app.supportsMultipleWindows'),
      onEvent: (event, handler) => {
        if (typeof handler !== 'function') return Promise.reject('handler must be a function');
        return op('app.onEvent', { event }).then(() => {
          const stop = listen(event, handler);
          appListeners.push({ event, handler, stop });
          return stop;
        });
      },
      offEvent: (event, handler) => op('app.offEvent', { event }).then(() => {
        for (let i = appListeners.length - 1; i >= 0; --i) {
          const l = appListeners[i];
          if (l.event === event && (handler === undefined || l.handler === handler)) {
            l.stop();
            appListeners.splice(i, 1);
          }
        }
        return null;
      }),
    },
    event: {
      emit: (event, payload) => op('event.emit', { event, payload }),
      emitTo: (target, event, payload) => op('event.emitTo', { target, event, payload }),
      listen: (event, handler) => {
        if (typeof handler !== 'function') return Promise.reject('handler must be a function');
        return op('event.listen', { event }).then(() => {
          const stop = listen(event, handler);
          return () => { stop(); op('event.unlisten', { event }).catch(() => {}); };
        });
      },
    },
    image: {
      fromBytes: (bytes) => op('image.fromBytes', { bytes: base64(bytes) }),
      fromPath: (path) => op('image.fromPath', { path }),
      rgba: (image) => op('image.rgba', { rid: rid(image) }),
      size: (image) => op('image.size', { rid: rid(image) }),
    },
    menu: {
      create: (items) => op('menu.create', { items }),
      setItems: (menu, items) => op('menu.setItems', { rid: rid(menu), items }),
      popup: (menu) => op('menu.popup', { rid: rid(menu) }),
      remove: (menu) => op('menu.remove', { rid: rid(menu) }),
    },
    tray: {
      setTooltip: (tooltip) => op('tray.setTooltip', { tooltip: tooltip === undefined ? null : tooltip }),
      setIcon: (image) => op('tray.setIcon', { rid: rid(image) }),
      setVisible: (visible) => op('tray.setVisible', { visible }),
    },
    path: {
      resolve: (kind) => op('path.resolve', { kind }),
      normalize: (path) => op('path.normalize', { path }),
      join: (...paths) => op('path.join', { paths }),
      dirname: (path) => op('path.dirname', { path }),
      extname: (path) => op('path.extname', { path }),
      basename: (path, ext) => op('path.basename', { path, ext }),
      isAbsolute: (path) => op('path.isAbsolute', { path }),
    },
    resources: { close: (handle) => op('resources.close', { rid: rid(handle) }) },
    webview: {
      list: () => op('webview.list'),
      position: onLabel('webview.position'),
      size: onLabel('webview.size'),
      toggleInspector: () => op('webview.toggleInspector'),
    },
    window: windowOps,
    dialog: {
      message: message('dialog.message'),
      ask: message('dialog.ask'),
      confirm: message('dialog.confirm'),
      open: (options) => op('dialog.open',
        pick(options, ['multiple', 'directory', 'filters', 'defaultPath', 'title'])),
      save: (options) => op('dialog.save', pick(options, ['defaultPath', 'filters', 'title'])),
    },
    clipboard: {
      readText: () => op('clipboard.readText'),
      writeText: (text) => op('clipboard.writeText', { text }),
    },
    notification: {
      isPermissionGranted: () => op('notification.isPermissionGranted'),
      requestPermission: () => op('notification.requestPermission'),
      send: (options) => op('notification.send',
        typeof options === 'string' ? { title: options } : pick(options, ['title', 'body', 'icon'])),
      pending: () => op('notification.pending'),
      active: () => op('notification.active'),
      cancel: (ids) => op('notification.cancel', { ids }),
      removeActive: (ids) => op('notification.removeActive', { ids }),
      createChannel: (channel) => op('notification.createChannel', { channel }),
      removeChannel: (id) => op('notification.removeChannel', { id }),
      channels: () => op('notification.channels'),
    },
    updater: {
      check: () => op('updater.check'),
      download: () => op('updater.download'),
      install: () => op('updater.install'),
      downloadAndInstall: () => op('updater.downloadAndInstall'),
    },
    opener: {
      openUrl: (url) => op('opener.openUrl', { url }),
      revealItemInDir: (path) => op('opener.revealItemInDir', { path }),
    },
  };
  const api = { invoke, listen };
  for (const name of Object.keys(groups)) api[name] = Object.freeze(groups[name]);
  Object.defineProperty(window, 'norvu', {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  return script;
}

// Wraps the event in two layers: the message is dumped to JSON text, and that text is then quoted
// again as a string literal. The page therefore receives a string, which its 'norvu:event'
// listener passes to JSON.parse.
std::string dispatch_script(std::string_view event, const Json& payload) {
  Json message = Json::object();
  message["event"] = std::string(event);
  message["payload"] = payload;
  const std::string text = message.dump(-1, ' ', true, Json::error_handler_t::replace);
  // The && guard makes the script a no-op in a frame where the isolated script returned early and
  // __norvuDispatch was never set.
  return "window.__norvuDispatch && window.__norvuDispatch(" + js_string(text) + ");";
}

// Produces {"ok":true,"value":...}, the shape the isolated script reads as r.ok and r.value.
// ensure_ascii and the replace handler keep a string holding invalid UTF-8 from throwing during
// the dump.
std::string reply_ok(const Json& value) {
  Json r = Json::object();
  r["ok"] = true;
  r["value"] = value;
  return r.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Produces {"ok":false,"error":...}. The isolated script reads r.error from this text and rejects
// the page's promise with it.
std::string reply_error(std::string_view message) {
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = std::string(message);
  return r.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Three cases. A failure with "x" yields {"ok":false,"error":"x"}. A success holding null yields
// nothing, which the handler answers as JavaScript null and the isolated script turns into ok with
// value null. A success holding 3 yields {"ok":true,"value":3}.
std::optional<std::string> reply_text(const Result<Json>& result) {
  if (!result) return reply_error(result.error());
  // Checked only after the error case, because dereferencing the result is only meaningful for a
  // success.
  if (result->is_null()) return std::nullopt;
  return reply_ok(*result);
}

}  // namespace norvu_lib::platform::gtk::bridge
