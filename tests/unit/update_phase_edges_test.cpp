// The update rules that name a set of phases, tried from every phase: each member of the set and
// each phase just outside it, with everything else (the offered update, its file) the same, so the
// phase alone decides.
#include <gtest/gtest.h>

#include "update_rig.h"

namespace norvu_test {
namespace {

const std::string kPackage = "#!/bin/sh\necho the 2.2.5404 installer\n";

const UpdatePhase kEveryPhase[] = {UpdatePhase::Idle, UpdatePhase::Downloading, UpdatePhase::Ready,
                                   UpdatePhase::Waiting, UpdatePhase::Applying};

std::size_t manifest_requests(UpdateRig& r) {
  std::size_t n = 0;
  for (const auto& q : r.server.requests()) n += q.target == "/update.json";
  return n;
}

// A check stands aside while an update downloads, waits for the engine or is being installed; from
// idle or ready it asks the endpoint and takes the offer in.
TEST(UpdatePhaseEdges, ACheckRunsFromIdleAndReadyAndStandsAsideInEveryOtherPhase) {
  for (UpdatePhase phase : kEveryPhase) {
    SCOPED_TRACE(std::string(upd::phase_name(phase)));
    const bool runs = phase == UpdatePhase::Idle || phase == UpdatePhase::Ready;
    UpdateRig r;
    r.serve("2.2.5404", kPackage);
    r.manager().edit_state([&](upd::UpdateState& s) { s.phase = phase; });
    r.manager().check_and_download_update(r.app());

    const auto s = r.manager().snapshot();
    EXPECT_TRUE(s.last_check.has_value()) << "every run that starts is counted";
    EXPECT_FALSE(r.manager().check_running());
    if (runs) {
      EXPECT_EQ(manifest_requests(r), 1u);
      EXPECT_EQ(s.phase, UpdatePhase::Ready);
      EXPECT_EQ(s.update ? s.update->version : "", "2.2.5404");
      EXPECT_EQ(r.phases(), (std::vector<std::string>{"downloading", "ready"}));
    } else {
      EXPECT_EQ(manifest_requests(r), 0u) << "the endpoint was asked";
      EXPECT_EQ(s.phase, phase);
      EXPECT_FALSE(s.update.has_value());
      EXPECT_TRUE(r.phases().empty());
      EXPECT_FALSE(fs::exists(r.cached("2.2.5404")));
    }
  }
}

// With an update and its verified file in place, the phase alone decides: accepted when ready or
// already waiting, refused as "being installed" while applying, "no update ready" otherwise.
TEST(UpdatePhaseEdges, InstallWhenIdleIsAcceptedOnlyFromReadyOrWaiting) {
  for (UpdatePhase phase : kEveryPhase) {
    SCOPED_TRACE(std::string(upd::phase_name(phase)));
    UpdateRig r;
    r.make_ready("2.2.5404", kPackage);
    r.manager().edit_state([&](upd::UpdateState& s) {
      s.phase = phase;
      s.idle_loop_running = true;  // a loop runs already: none is started here
    });
    auto reply = r.manager().update_apply_when_idle(r.app());
    switch (phase) {
      case UpdatePhase::Ready:
      case UpdatePhase::Waiting:
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_TRUE(reply->is_null());
        EXPECT_EQ(r.manager().snapshot().phase, UpdatePhase::Waiting);
        EXPECT_EQ(r.phases(), std::vector<std::string>{"waiting"});
        break;
      case UpdatePhase::Applying:
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), upd::kAlreadyInstalling);
        EXPECT_EQ(r.manager().snapshot().phase, phase);
        EXPECT_TRUE(r.phases().empty());
        break;
      case UpdatePhase::Idle:
      case UpdatePhase::Downloading:
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), upd::kNoUpdateReady);
        EXPECT_EQ(r.manager().snapshot().phase, phase);
        EXPECT_TRUE(r.phases().empty());
        break;
    }
    EXPECT_EQ(r.threads_started(), 0u);
  }
}

// An install that has claimed the update but not yet said "applying" counts as installing.
TEST(UpdatePhaseEdges, InstallWhenIdleIsRefusedWhileAnInstallHoldsItsClaimInAnyPhase) {
  for (UpdatePhase phase : kEveryPhase) {
    SCOPED_TRACE(std::string(upd::phase_name(phase)));
    UpdateRig r;
    r.make_ready("2.2.5404", kPackage);
    r.manager().edit_state([&](upd::UpdateState& s) {
      s.phase = phase;
      s.installing = true;
    });
    auto reply = r.manager().update_apply_when_idle(r.app());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), upd::kAlreadyInstalling);
    EXPECT_EQ(r.manager().snapshot().phase, phase);
    EXPECT_TRUE(r.phases().empty());
    EXPECT_EQ(r.threads_started(), 0u);
  }
}

// The install-when-idle loop goes on only while the phase is still "waiting" when it wakes: any
// other phase ends it without an install.
TEST(UpdatePhaseEdges, TheIdleLoopGoesOnOnlyWhileWaiting) {
  for (UpdatePhase phase : kEveryPhase) {
    SCOPED_TRACE(std::string(upd::phase_name(phase)));
    UpdateRig r;
    r.make_ready("2.2.5404", kPackage);
    r.manager().edit_state([&](upd::UpdateState& s) {
      s.phase = phase;
      s.idle_loop_running = true;
    });
    r.manager().apply_when_idle_loop(r.app());  // nothing listens on the engine port: idle
    EXPECT_FALSE(r.manager().snapshot().idle_loop_running);
    if (phase == UpdatePhase::Waiting) {
      EXPECT_EQ(r.seq.count("install 2.2.5404"), 1u);
      EXPECT_EQ(r.manager().snapshot().phase, UpdatePhase::Ready) << "the installer failed";
    } else {
      EXPECT_EQ(r.seq.count("install 2.2.5404"), 0u);
      EXPECT_EQ(r.manager().snapshot().phase, phase);
      EXPECT_TRUE(r.phases().empty());
    }
  }
}

}  // namespace
}  // namespace norvu_test
