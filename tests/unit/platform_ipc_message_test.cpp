// The decision on a page's IPC message: the checks in their order, the error each refusal gets,
// and that nothing of a refused frame's arguments is read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ipc_message.h"

namespace {

using norvu_lib::platform::decide_ipc_message;
using norvu_lib::platform::IpcMessage;
using norvu_lib::platform::IpcPolicy;

struct FakeMessage final : IpcMessage {
  std::optional<std::string> from;  // the origin
  std::optional<std::string> cmd;
  bool is_named = false;
  std::optional<std::string> text;  // the body
  std::optional<double> units;      // its length in UTF-16 units; none: the text's size
  int body_reads = 0;

  std::optional<std::string> origin() override { return from; }
  std::optional<std::string> command() override { return cmd; }
  bool named() override { return is_named; }
  std::optional<double> body_units() override {
    if (!text) return std::nullopt;
    // A test-supplied unit count lets the length check see a size that differs from the text's
    // bytes.
    return units ? *units : static_cast<double>(text->size());
  }
  std::string body() override {
    // Counted so the tests can show that a refused message's arguments were never read.
    ++body_reads;
    return text.value_or("");
  }
};

constexpr const char* kOrigin = "norvu://localhost";

// The rows follow the order of the checks: origin, then the permission check, then the name, then
// the body's presence, then its length. The acl_asked column shows where the permission check
// runs; a missing origin ends the decision before it.
TEST(IpcMessage, ChecksRunInOrderAndEachRefusalSaysWhy) {
  const std::string e_acute = "\xc3\xa9";
  struct Row {
    const char* name;
    FakeMessage message;
    bool allowed;  // what the permission check answers
    std::optional<std::string> refusal;
    std::vector<std::string> acl_asked;  // "<label> <origin> <command>"
  };
  // Builds a FakeMessage; without units, body_units() reports the text's byte size.
  auto msg = [](std::optional<std::string> origin, std::optional<std::string> cmd, bool named,
                std::optional<std::string> body, std::optional<double> units = std::nullopt) {
    FakeMessage m;
    m.from = std::move(origin);
    m.cmd = std::move(cmd);
    m.is_named = named;
    m.text = std::move(body);
    m.units = units;
    return m;
  };
  // Bodies of exactly 10 bytes pass; 11 or more are refused.
  Row rows[] = {
      {"no origin: no call at all",
       msg(std::nullopt, "greet", true, "{}"),
       true,
       "invalid IPC message: expected a command name",
       {}},
      {"refused by the permission check",
       msg(kOrigin, "greet", true, "{}"),
       false,
       "refused greet",
       {std::string("main ") + kOrigin + " greet"}},
      {"no name is checked as null",
       msg(kOrigin, std::nullopt, false, "{}"),
       false,
       "refused null",
       {std::string("main ") + kOrigin + " null"}},
      {"permitted but not named",
       msg(kOrigin, "greet", false, "{}"),
       true,
       "invalid IPC message: expected a command name",
       {std::string("main ") + kOrigin + " greet"}},
      {"no body",
       msg(kOrigin, "greet", true, std::nullopt),
       true,
       "invalid IPC message: no arguments",
       {std::string("main ") + kOrigin + " greet"}},
      {"longer than the limit in UTF-16 units",
       msg(kOrigin, "greet", true, "{}", 11),
       true,
       "invalid IPC message: 11 bytes or more, more than the limit of 10 bytes",
       {std::string("main ") + kOrigin + " greet"}},
      {"within the limit in units, past it in UTF-8 bytes",
       msg(kOrigin, "greet", true, "\"" + e_acute + e_acute + e_acute + e_acute + e_acute + "\"",
           7),
       true,
       "invalid IPC message: 12 bytes or more, more than the limit of 10 bytes",
       {std::string("main ") + kOrigin + " greet"}},
      {"exactly at the limit",
       msg(kOrigin, "greet", true, "{\"a\":\"bc\"}"),
       true,
       std::nullopt,
       {std::string("main ") + kOrigin + " greet"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> asked;
    IpcPolicy policy;
    // Records each permission question as "label origin command" and answers with the row's
    // verdict. A missing command is asked as "null".
    policy.acl = [&](std::string_view label, std::string_view origin, std::string_view command) {
      asked.push_back(std::string(label) + " " + std::string(origin) + " " + std::string(command));
      return row.allowed;
    };
    // Builds the refusal text for commands the permission check turns down.
    policy.acl_refusal = [](std::string_view command) { return "refused " + std::string(command); };
    policy.max_body_bytes = 10;
    auto d = decide_ipc_message(row.message, "main", policy);
    EXPECT_EQ(d.refusal, row.refusal);
    EXPECT_EQ(asked, row.acl_asked);
    // An accepted decision carries the origin, the command and a copy of the body.
    if (!row.refusal) {
      EXPECT_EQ(d.origin, kOrigin);
      EXPECT_EQ(d.command, "greet");
      EXPECT_EQ(d.body, *row.message.text);
    }
  }
}

TEST(IpcMessage, ARefusedOrOversizedMessageIsNeverCopiedOut) {
  IpcPolicy policy;
  policy.max_body_bytes = 10;
  policy.acl = [](std::string_view, std::string_view, std::string_view command) {
    return command == "greet";
  };
  FakeMessage refused;
  refused.from = kOrigin;
  refused.cmd = "other";
  refused.is_named = true;
  refused.text = "{}";
  EXPECT_TRUE(decide_ipc_message(refused, "main", policy).refusal);
  EXPECT_EQ(refused.body_reads, 0);

  // The copy also copies body_reads, so it is reset to zero before the second check.
  FakeMessage huge = refused;
  huge.cmd = "greet";
  huge.text = std::string(64, ' ');
  // The text is only 64 bytes, so only the reported unit count can trigger this refusal. That
  // count is printed as a whole number.
  huge.units = 1e9;
  huge.body_reads = 0;
  EXPECT_EQ(decide_ipc_message(huge, "main", policy).refusal,
            "invalid IPC message: 1000000000 bytes or more, more than the limit of 10 bytes");
  EXPECT_EQ(huge.body_reads, 0);
}

TEST(IpcMessage, WithoutARefusalTextTheCommandIsNotAllowed) {
  FakeMessage m;
  m.from = kOrigin;
  m.cmd = "greet";
  m.is_named = true;
  m.text = "{}";
  // A default-built policy gives this refusal text for the command.
  EXPECT_EQ(decide_ipc_message(m, "main", {}).refusal, "Command greet not allowed");
}

}  // namespace
