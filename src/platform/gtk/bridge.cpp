// Native side of the IPC bridge: one script-message handler with reply per window, registered in
// the isolated world, and the event dispatch into each web view.

#include "platform/gtk/bridge.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <memory>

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

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  GtkShell::Impl* impl = w->impl;
  if (!jsc_value_is_string(message)) {
    answer_error(reply, message, "invalid IPC message: not a string");
    return TRUE;
  }
  // Kept until the command has been handed over: its text is read again for key orders.
  std::unique_ptr<gchar, decltype(&g_free)> text(jsc_value_to_string(message), &g_free);
  const gchar* raw = text.get();
  const std::size_t size = raw ? std::strlen(raw) : 0;
  // Read on the main thread: the size is bounded before any of it is parsed.
  if (size > bridge::kMaxMessageBytes) {
    answer_error(reply, message,
                 fmt::format("invalid IPC message: {} bytes, more than the limit of {} bytes", size,
                             bridge::kMaxMessageBytes));
    return TRUE;
  }
  const std::string_view raw_text(raw ? raw : "", size);
  auto parsed = parse_json(raw_text);
  InputJson msg = parsed ? std::move(*parsed) : InputJson();
  // The isolated script always writes an object with the frame's origin; what the page chose (the
  // command name and its arguments) is looked at only after the permission check, so a page that
  // may call nothing learns nothing but the refusal, whatever it sends.
  if (!msg.is_object() || !msg.contains("origin") || !msg["origin"].is_string()) {
    answer_error(reply, message, "invalid IPC message: expected a command name");
    return TRUE;
  }
  const std::string origin = msg["origin"].get<std::string>();
  const InputJson name = msg.contains("cmd") ? msg["cmd"] : InputJson();
  const std::string command = name.is_string()
                                  ? name.get<std::string>()
                                  : name.dump(-1, ' ', true, InputJson::error_handler_t::replace);

  const auto& handlers = impl->options.handlers;
  if (!handlers.acl || !handlers.acl(w->label, origin, command)) {
    answer_error(reply, message,
                 handlers.acl_refusal ? handlers.acl_refusal(command)
                                      : fmt::format("Command {} not allowed", command));
    return TRUE;
  }
  if (!name.is_string()) {
    answer_error(reply, message, "invalid IPC message: expected a command name");
    return TRUE;
  }
  InputJson args = msg.contains("args") ? std::move(msg["args"]) : InputJson::object();
  if (args.is_null()) args = InputJson::object();
  if (!args.is_object()) {
    answer_error(
        reply, message,
        fmt::format("invalid IPC message: the arguments of {} must be an object", command));
    return TRUE;
  }

  auto pending = std::make_shared<PendingReply>();
  pending->impl = impl;
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));

  auto deliver = [impl, pending](Result<Json> result) {
    std::string text = result ? bridge::reply_ok(*result) : bridge::reply_error(result.error());
    if (impl->is_main()) {
      pending->answer(text);
      return;
    }
    // Posting keeps the pending reply alive until the main thread has answered it.
    impl->post([pending, text = std::move(text)] { pending->answer(text); });
  };

  bool handled = false;
  auto& commands = impl->options.handlers.commands;
  try {
    const ArgKeyOrder key_order = [raw_text](std::string_view key) {
      return object_keys_in_order(raw_text, {"args", key});
    };
    handled = commands &&
              commands(PageCaller{w->label, origin, w->page}, command, args, deliver, key_order);
  } catch (const std::exception& e) {
    log::error(log::kLib, "command {} failed: {}", command, e.what());
    deliver(make_error(fmt::format("command {} failed: {}", command, e.what())));
    return TRUE;
  }
  if (!handled) deliver(make_error(fmt::format("Command {} not found", command)));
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
