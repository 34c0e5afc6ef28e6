// The smart clipboard: a prompt goes to the clipboard for an assistant outside the program, and the
// answer the user copies back is picked up by polling.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "app/args.h"
#include "assist/assist.h"

namespace norvu_lib::assist {

namespace {

using Kind = ClipboardMode::Kind;

constexpr std::string_view kCommand = "smart_clipboard_send";
constexpr const char* kReplaced = "Smart Clipboard 전송이 새 요청으로 대체되었습니다";

Error invalid_type(const Json& found, std::string_view expected) {
  return make_error(
      fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}

Result<std::string> decode_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<uint64_t> decode_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return make_error(fmt::format("invalid value: {}, expected u64", describe_json_value(v)));
  }
  return invalid_type(v, "u64");
}

std::optional<Kind> variant_named(const std::string& name) {
  if (name == "Disabled") return Kind::Disabled;
  if (name == "ChatGPT") return Kind::ChatGPT;
  if (name == "Gemini") return Kind::Gemini;
  if (name == "Custom") return Kind::Custom;
  return std::nullopt;
}

Error unknown_variant(const std::string& name) {
  return make_error(fmt::format(
      "unknown variant `{}`, expected one of `Disabled`, `ChatGPT`, `Gemini`, `Custom`", name));
}

std::string target_name(const ClipboardMode& mode) {
  switch (mode.kind) {
    case Kind::ChatGPT:
      return "ChatGPT";
    case Kind::Gemini:
      return "Gemini";
    case Kind::Custom:
      return mode.custom;
    case Kind::Disabled:
      break;
  }
  return {};
}

Error request_error(const std::string& reason) {
  return make_error(invalid_args_error("request", kCommand, reason));
}

// One send waits at a time: a second would take the first one's prompt, or the user's answer
// meant for it, as its own. The newest wins: a page that was reloaded (or closed) never collects
// the answer of the send it left behind, so a later send, or a new mode, ends the waiting one
// rather than being refused until that one's own time-out.
class WaitingSend {
 public:
  // Takes the place of whatever send waits now; the ticket tells this send whether it still holds
  // it.
  uint64_t take() {
    std::lock_guard lock(mu_);
    return ++current_;
  }
  void end_waiting() {
    std::lock_guard lock(mu_);
    ++current_;
  }
  bool replaced(uint64_t ticket) {
    std::lock_guard lock(mu_);
    return current_ != ticket;
  }

 private:
  std::mutex mu_;
  uint64_t current_ = 0;
};

WaitingSend& waiting_send() {
  static WaitingSend w;
  return w;
}

constexpr uint64_t kMaxTimeoutSeconds = 3600;

}  // namespace

Result<ClipboardMode> decode_clipboard_mode(const Json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    auto kind = variant_named(name);
    if (!kind) return unknown_variant(name);
    if (*kind == Kind::Custom) {
      return make_error("invalid type: unit variant, expected newtype variant");
    }
    return ClipboardMode{*kind, {}};
  }
  if (!value.is_object()) return invalid_type(value, "string or map");
  if (value.size() != 1) return make_error("invalid value: map, expected map with a single key");
  const auto only = value.begin();
  const std::string& name = only.key();
  const Json& inner = only.value();
  auto kind = variant_named(name);
  if (!kind) return unknown_variant(name);
  if (*kind == Kind::Custom) {
    auto text = decode_string(inner);
    if (!text) return make_error(text.error());
    return ClipboardMode{Kind::Custom, std::move(*text)};
  }
  if (!inner.is_null()) return invalid_type(inner, "unit");
  return ClipboardMode{*kind, {}};
}

Result<SmartClipboardRequest> decode_smart_clipboard_request(const Json& value) {
  SmartClipboardRequest out;
  // Each field in document order: the first problem met is the one reported.
  auto field = [&](std::size_t index, const Json& v) -> Status {
    switch (index) {
      case 0: {
        auto s = decode_string(v);
        if (!s) return make_error(s.error());
        out.prompt = std::move(*s);
        return {};
      }
      case 1: {
        auto m = decode_clipboard_mode(v);
        if (!m) return make_error(m.error());
        out.mode = std::move(*m);
        return {};
      }
      default: {
        auto n = decode_u64(v);
        if (!n) return make_error(n.error());
        out.timeout_seconds = *n;
        return {};
      }
    }
  };
  if (value.is_array()) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (i >= value.size()) {
        return make_error(fmt::format(
            "invalid length {}, expected struct SmartClipboardRequest with 3 elements", i));
      }
      if (auto st = field(i, value[i]); !st) return make_error(st.error());
    }
    if (value.size() > 3) {
      return make_error(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return out;
  }
  if (!value.is_object()) return invalid_type(value, "struct SmartClipboardRequest");
  static constexpr const char* kFields[] = {"prompt", "mode", "timeout_seconds"};
  bool seen[3] = {false, false, false};
  for (const auto& [key, v] : value.items()) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (key != kFields[i]) continue;
      if (auto st = field(i, v); !st) return make_error(st.error());
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) return make_error(fmt::format("missing field `{}`", kFields[i]));
  }
  return out;
}

Json clipboard_mode_json(const ClipboardMode& mode) {
  switch (mode.kind) {
    case Kind::Disabled:
      return "Disabled";
    case Kind::ChatGPT:
      return "ChatGPT";
    case Kind::Gemini:
      return "Gemini";
    case Kind::Custom:
      break;
  }
  Json out = Json::object();
  out["Custom"] = mode.custom;
  return out;
}

Result<Json> smart_clipboard_send_with(const SendSetup& setup, const Json& request) {
  auto decoded = decode_smart_clipboard_request(request);
  if (!decoded) return request_error(decoded.error());
  SmartClipboardRequest& req = *decoded;
  // A page sets the wait at will; a worker thread is held for all of it.
  req.timeout_seconds = std::min(req.timeout_seconds, kMaxTimeoutSeconds);
  const uint64_t ticket = waiting_send().take();

  platform::Clock& clock = *setup.clock;
  const auto start = clock.now();
  auto elapsed = [&] {
    return static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count()));
  };
  // Disabled is answered before the prompt is written: the user's clipboard is not given up for
  // a send that cannot go on.
  if (req.mode.kind == Kind::Disabled) return make_error("Smart Clipboard 비활성 모드");
  if (auto st = setup.clipboard->write_text(req.prompt); !st) {
    return make_error(fmt::format("Clipboard write 실패: {}", st.error()));
  }
  const std::string target = target_name(req.mode);
  if (auto st = setup.notifications->notify(
          "norvu: prompt 복사됨",
          fmt::format("Cmd+V (또는 Ctrl+V) 로 {}에 붙여넣고, 결과를 받으면 norvu 가 자동으로 "
                      "회수합니다.",
                      target));
      !st) {
    return make_error(fmt::format("Notification 실패: {}", st.error()));
  }
  const std::string baseline = setup.clipboard->read_text().value_or("");
  const std::size_t threshold = std::max<std::size_t>(20, req.prompt.size() / 3);
  while (elapsed() < req.timeout_seconds) {
    clock.sleep(milliseconds(500));
    const std::string candidate = setup.clipboard->read_text().value_or("");
    // Looked at after the read: the read may have met the prompt of the send that replaced this.
    if (waiting_send().replaced(ticket)) return make_error(kReplaced);
    if (candidate == baseline || candidate == req.prompt || candidate.size() < threshold) continue;
    Json out = Json::object();
    out["response"] = candidate;
    out["elapsed_seconds"] = elapsed();
    return out;
  }
  return make_error(fmt::format(
      "Timeout: {}분 안에 결과를 받지 못했습니다. {} 에서 결과를 복사했는지 확인해주세요.",
      req.timeout_seconds / 60, target));
}

Result<Json> smart_clipboard_send(App& app, const Json& request) {
  SendSetup setup;
  setup.clipboard = &app.clipboard();
  setup.notifications = &app.notifications();
  setup.clock = &platform::real_clock();
  return smart_clipboard_send_with(setup, request);
}

Result<Json> smart_clipboard_set_mode(App& app, const Json& mode) {
  auto decoded = decode_clipboard_mode(mode);
  if (!decoded) {
    return make_error(invalid_args_error("mode", "smart_clipboard_set_mode", decoded.error()));
  }
  app.state().clipboard_mode.set(std::move(*decoded));
  waiting_send().end_waiting();
  return Json(nullptr);
}

Result<Json> smart_clipboard_get_mode(App& app) {
  return clipboard_mode_json(app.state().clipboard_mode.get());
}

}  // namespace norvu_lib::assist
