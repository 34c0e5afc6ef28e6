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
#include "platform/ipc_message.h"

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

  // Most commands answer null, the page's heartbeat every few seconds among them. That answer goes
  // back as JavaScript's null, which takes nothing from JavaScriptCore's heap: a string for each
  // reply had the allocator's scavenger thread wake a dozen times after every call of an idle page.
  void answer(const std::optional<std::string>& text) {
    if (answered.exchange(true)) return;
    JSCValue* value =
        text ? jsc_value_new_string(context, text->c_str()) : jsc_value_new_null(context);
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

// The message is an array: [origin, command, whether the command was a name, body].
constexpr guint kOrigin = 0, kCommand = 1, kNamed = 2, kBody = 3;

// The message's entries out of JavaScriptCore, each read when the decision asks for it.
class JscMessage final : public IpcMessage {
 public:
  explicit JscMessage(JSCValue* message) : message_(message) {}
  ~JscMessage() override {
    if (body_) g_object_unref(body_);
  }
  JscMessage(const JscMessage&) = delete;
  JscMessage& operator=(const JscMessage&) = delete;

  std::optional<std::string> origin() override { return string_entry(kOrigin); }
  std::optional<std::string> command() override { return string_entry(kCommand); }
  bool named() override {
    if (!jsc_value_is_array(message_)) return false;
    JSCValue* v = jsc_value_object_get_property_at_index(message_, kNamed);
    const bool out = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
    if (v) g_object_unref(v);
    return out;
  }
  std::optional<double> body_units() override {
    if (!jsc_value_is_array(message_)) return std::nullopt;
    if (!body_) body_ = jsc_value_object_get_property_at_index(message_, kBody);
    if (!body_ || !jsc_value_is_string(body_)) return std::nullopt;
    JSCValue* length = jsc_value_object_get_property(body_, "length");
    const double units = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    return units;
  }
  std::string body() override {
    if (!body_ || !jsc_value_is_string(body_)) return {};
    gchar* raw = jsc_value_to_string(body_);
    std::string out = raw ? raw : "";
    g_free(raw);
    return out;
  }

 private:
  // A string entry of the message; none when it is missing or no string.
  std::optional<std::string> string_entry(guint index) {
    if (!jsc_value_is_array(message_)) return std::nullopt;
    JSCValue* v = jsc_value_object_get_property_at_index(message_, index);
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) {
      gchar* text = jsc_value_to_string(v);
      if (text) out = std::string(text);
      g_free(text);
    }
    if (v) g_object_unref(v);
    return out;
  }

  JSCValue* message_;
  JSCValue* body_ = nullptr;
};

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
  const auto& handlers = impl->options.handlers;
  JscMessage fields(message);
  IpcDecision decision = decide_ipc_message(
      fields, w->label, {handlers.acl, handlers.acl_refusal, bridge::kMaxMessageBytes});
  if (decision.refusal) {
    answer_error(reply, message, *decision.refusal);
    return TRUE;
  }
  const std::string command = std::move(decision.command);
  std::string body = std::move(decision.body);

  auto pending = std::make_shared<PendingReply>();
  pending->impl = impl;
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));

  CommandReply deliver = [impl, pending](Result<Json> result) {
    std::optional<std::string> text = bridge::reply_text(result);
    if (impl->is_main()) {
      pending->answer(text);
      return;
    }
    // Posting keeps the pending reply alive until the main thread has answered it.
    impl->post([pending, text = std::move(text)] { pending->answer(text); });
  };

  PageCaller caller{w->label, std::move(decision.origin), w->page};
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
