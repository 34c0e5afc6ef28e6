// Native side of the IPC bridge: one script-message handler with reply per window, registered in
// the isolated world, and the event dispatch into each web view.

#include "platform/gtk/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "common/fatal.h"
#include "common/log.h"
#include "platform/gtk/shell_impl.h"

namespace norvu_lib::platform::gtk {

namespace {

// One pending reply: answered exactly once, on the main thread, whichever thread the command's
// reply comes from. The references keep WebKit's objects alive even when the view is gone.
struct PendingReply {
  GtkShell::Impl* impl = nullptr;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  ~PendingReply() {
    // The last holder may be a worker; WebKit's objects are released on the main thread only (once
    // the loop has ended, the process is going and they are left alone).
    auto release = [reply = reply, context = context] {
      if (reply) webkit_script_message_reply_unref(reply);
      if (context) g_object_unref(context);
    };
    if (impl->is_main()) {
      release();
    } else {
      impl->post(release);
    }
  }

  void answer(const std::string& text) {
    if (answered.exchange(true)) return;
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

void answer_error(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text) {
  JSCValue* value =
      jsc_value_new_string(jsc_value_get_context(message), bridge::reply_error(text).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// A string property of the message; none when it is missing or no string.
std::optional<std::string> string_property(JSCValue* message, const char* name) {
  JSCValue* v = jsc_value_object_get_property(message, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    gchar* text = jsc_value_to_string(v);
    if (text) out = std::string(text);
    g_free(text);
  }
  if (v) g_object_unref(v);
  return out;
}

// Takes the command's arguments from the parsed body and runs the command; on the main thread.
// `body` is the text the arguments were parsed from: a command may read its keys' order in it.
void dispatch(GtkShell::Impl* impl, const PageCaller& caller, const std::string& command,
              std::string_view body, Result<InputJson> parsed, const CommandReply& deliver) {
  // A text the reader refuses (nested deeper than it reads) must not run the command as if the
  // page had sent no arguments.
  if (!parsed) {
    deliver(make_error(fmt::format("invalid IPC message: the arguments of {} cannot be read: {}",
                                   command, parsed.error())));
    return;
  }
  InputJson msg = std::move(*parsed);
  InputJson args = msg.is_object() && msg.contains("args") ? std::move(msg["args"]) : InputJson();
  if (args.is_null()) args = InputJson::object();
  if (!args.is_object()) {
    deliver(make_error(
        fmt::format("invalid IPC message: the arguments of {} must be an object", command)));
    return;
  }
  bool handled = false;
  auto& commands = impl->options.handlers.commands;
  try {
    const ArgKeyOrder key_order = [body](std::string_view key) {
      return object_keys_in_order(body, {"args", key});
    };
    handled = commands && commands(caller, command, args, deliver, key_order);
  } catch (const std::exception& e) {
    log::error(log::kLib, "command {} failed: {}", command, e.what());
    deliver(make_error(fmt::format("command {} failed: {}", command, e.what())));
    return;
  }
  if (!handled) deliver(make_error(fmt::format("Command {} not found", command)));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  GtkShell::Impl* impl = w->impl;
  // The isolated script always sends an object with the frame's origin and the command's name
  // beside the body. The window, the origin and the name are checked before anything else is
  // read: a frame that may call nothing costs no parsing of what it sent, however much it sends.
  const std::optional<std::string> origin =
      jsc_value_is_object(message) ? string_property(message, "origin") : std::nullopt;
  if (!origin) {
    answer_error(reply, message, "invalid IPC message: expected a command name");
    return TRUE;
  }
  JSCValue* named_value = jsc_value_object_get_property(message, "named");
  const bool named =
      named_value && jsc_value_is_boolean(named_value) && jsc_value_to_boolean(named_value);
  if (named_value) g_object_unref(named_value);
  const std::string command = string_property(message, "cmd").value_or("null");

  const auto& handlers = impl->options.handlers;
  if (!handlers.acl || !handlers.acl(w->label, *origin, command)) {
    answer_error(reply, message,
                 handlers.acl_refusal ? handlers.acl_refusal(command)
                                      : fmt::format("Command {} not allowed", command));
    return TRUE;
  }
  if (!named) {
    answer_error(reply, message, "invalid IPC message: expected a command name");
    return TRUE;
  }

  JSCValue* body_value = jsc_value_object_get_property(message, "body");
  if (!body_value || !jsc_value_is_string(body_value)) {
    if (body_value) g_object_unref(body_value);
    answer_error(reply, message, "invalid IPC message: no arguments");
    return TRUE;
  }
  // A string's length counts UTF-16 units, each at least one byte of UTF-8: one past the limit is
  // refused before it is copied out.
  JSCValue* length = jsc_value_object_get_property(body_value, "length");
  const double units = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  if (length) g_object_unref(length);
  std::string body;
  if (units <= static_cast<double>(bridge::kMaxMessageBytes)) {
    gchar* raw = jsc_value_to_string(body_value);
    if (raw) body = raw;
    g_free(raw);
  }
  g_object_unref(body_value);
  if (units > static_cast<double>(bridge::kMaxMessageBytes) ||
      body.size() > bridge::kMaxMessageBytes) {
    answer_error(reply, message,
                 fmt::format("invalid IPC message: {} bytes or more, more than the limit of {} "
                             "bytes",
                             std::max(body.size(), static_cast<std::size_t>(units)),
                             bridge::kMaxMessageBytes));
    return TRUE;
  }

  auto pending = std::make_shared<PendingReply>();
  pending->impl = impl;
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));

  CommandReply deliver = [impl, pending](Result<Json> result) {
    std::string text = result ? bridge::reply_ok(*result) : bridge::reply_error(result.error());
    if (impl->is_main()) {
      pending->answer(text);
      return;
    }
    // Posting keeps the pending reply alive until the main thread has answered it.
    impl->post([pending, text = std::move(text)] { pending->answer(text); });
  };

  PageCaller caller{w->label, *origin, w->page};
  if (body.size() <= bridge::kParseOnMainBytes) {
    dispatch(impl, caller, command, body, parse_json(body), deliver);
    return TRUE;
  }
  // Parsed on a worker, run on the main thread as every call is; a window closed meanwhile takes
  // its calls with it.
  spawn_detached(
      [impl, caller = std::move(caller), command, body = std::move(body), deliver]() mutable {
        auto text = std::make_shared<std::string>(std::move(body));
        auto parsed = std::make_shared<Result<InputJson>>(parse_json(*text));
        impl->post([impl, caller, command, text, parsed, deliver] {
          if (!impl->find(caller.label)) {
            deliver(make_error(fmt::format("the window {} is gone", caller.label)));
            return;
          }
          dispatch(impl, caller, command, *text, std::move(*parsed), deliver);
        });
      });
  return TRUE;
}

}  // namespace

void GtkShell::Impl::install_bridge(ShellWindow* w) {
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, bridge::kHandler,
                                                                         bridge::kWorld);
  g_signal_connect(w->ucm, "script-message-with-reply-received::norvuIpc", G_CALLBACK(on_message),
                   w);

  WebKitUserScript* isolated = webkit_user_script_new_for_world(
      bridge::isolated_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge::kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, isolated);
  webkit_user_script_unref(isolated);

  WebKitUserScript* page =
      webkit_user_script_new(bridge::page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, page);
  webkit_user_script_unref(page);
}

void GtkShell::Impl::emit(ShellWindow* w, std::string_view event, const Json& payload) {
  if (!w->bridge) return;
  const std::string script = bridge::dispatch_script(event, payload);
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                      bridge::kWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace norvu_lib::platform::gtk
