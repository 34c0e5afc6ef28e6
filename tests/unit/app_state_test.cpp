/*
 * Checks a fresh FakeApp's state: no workspace, clipboard disabled, no pending deep links, and
 * engine_port failing because the sidecar has not started.
 */
#include <gtest/gtest.h>

#include "engine/sidecar.h"
#include "support/fake_shell.h"

namespace {

TEST(AppState, StartsEmpty) {
  norvu_test::FakeApp f;
  EXPECT_FALSE(f.state.workspace_path.get().has_value());
  EXPECT_EQ(f.state.clipboard_mode.get().kind, norvu_lib::ClipboardMode::Kind::Disabled);
  EXPECT_TRUE(f.state.pending_deep_links.get().empty());
  auto port = norvu_lib::sidecar::engine_port(f.state);
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error(), "Sidecar not started");
}

}  // namespace
