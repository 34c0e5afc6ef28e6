// The install on request and when the engine is idle, the engine's busy question and the check on
// request.
#include "common/utf8.h"
#include "platform/engine_get.h"
#include "update/manager.h"

namespace norvu_lib::update {

namespace {

Json not_busy() {
  return Json{{"busy", false}, {"items", Json::array()}};
}

}  // namespace

Json engine_busy(platform::Net& net, std::uint16_t port, const Timings& timings) {
  const platform::EngineGetLimits limits{.connect = timings.busy_connect,
                                         .deadline = timings.busy_deadline,
                                         .read = timings.busy_read_gap,
                                         .max_bytes = timings.busy_max_bytes};
  const auto reply = platform::engine_get(net, port, "/api/v2/system/busy", limits);
  // A reply that reached the cap was not read whole: it is no answer.
  if (reply.stage != platform::EngineAnswer::Stage::Answered || reply.capped) return not_busy();

  const std::string text = lossy_utf8(reply.data);
  if (!text.starts_with("HTTP/1.1 200") && !text.starts_with("HTTP/1.0 200")) return not_busy();
  static constexpr std::string_view kBlank = "\r\n\r\n";
  const auto head_end = text.find(kBlank);
  if (head_end == std::string::npos) return not_busy();
  std::string_view body = std::string_view(text).substr(head_end + kBlank.size());
  body = body.substr(0, body.find(kBlank));
  body = trim_white_space(body);
  try {
    return Json::parse(body);
  } catch (const Json::exception&) {
    return not_busy();
  }
}

bool counts_as_busy(const Json& answer) {
  if (!answer.is_object()) return false;
  const auto busy = answer.find("busy");
  return busy != answer.end() && busy->is_boolean() && busy->get<bool>();
}

Json Manager::engine_busy(App& app) {
  return update::engine_busy(deps_.net ? *deps_.net : *app.os().net, deps_.engine_port,
                             deps_.timings);
}

Result<Json> Manager::update_apply(App& app, bool force) {
  if (!force) {
    Json answer = engine_busy(app);
    if (counts_as_busy(answer)) return answer;
  }
  const ApplyOutcome applied = apply_update(app);
  if (!applied.status) return make_error(applied.status.error());
  return Json{{"busy", false}};
}

Result<Json> Manager::update_apply_when_idle(App& app) {
  bool start_loop = false;
  {
    std::lock_guard lock(mu_);
    if (state_.installing || state_.phase == UpdatePhase::Applying) {
      return make_error(std::string(kAlreadyInstalling));
    }
    // Waiting for nothing would stop every later check for as long as the engine stays busy.
    if (state_.phase != UpdatePhase::Waiting &&
        (state_.phase != UpdatePhase::Ready || !state_.update || !state_.ready_file)) {
      return make_error(std::string(kNoUpdateReady));
    }
    state_.phase = UpdatePhase::Waiting;
    // One loop at a time: a loop that still runs sees Waiting at its next turn and goes on.
    if (!state_.idle_loop_running) {
      state_.idle_loop_running = true;
      start_loop = true;
    }
  }
  emit_status(app);
  if (start_loop) deps_.spawn_thread([this, &app] { apply_when_idle_loop(app); });
  return Json(nullptr);
}

void Manager::apply_when_idle_loop(App& app) {
  int idle = 0;
  for (;;) {
    clock().sleep(deps_.timings.idle_period);
    {
      std::lock_guard lock(mu_);
      if (state_.phase != UpdatePhase::Waiting) {
        state_.idle_loop_running = false;
        return;
      }
    }
    idle = counts_as_busy(engine_busy(app)) ? 0 : idle + 1;
    if (idle < deps_.timings.idle_answers) continue;

    const ApplyOutcome applied = apply_update(app);
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      state_.idle_loop_running = false;
      // The phase says what is true: an install that runs elsewhere keeps its phase; otherwise
      // ready only while an update and its file are still there.
      if (!applied.another_install) {
        state_.phase = state_.update && state_.ready_file ? UpdatePhase::Ready : UpdatePhase::Idle;
        changed = true;
      }
    }
    if (changed) emit_status(app);
    return;
  }
}

UpdateStatus Manager::update_check_now(App& app) {
  check_and_download_update(app);
  return update_status(app);
}

}  // namespace norvu_lib::update
