#pragma once
// The command dispatcher: one flat table of the 34 commands, name -> argument decoder -> body.
// The permission check sits in front of it, in the bridge.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/args.h"
#include "common/json.h"
#include "common/result.h"

namespace norvu_lib {

// Delivers a command's reply: a JSON value, or an error text that reaches the page unchanged.
// Called exactly once per handled call, from any thread.
using Reply = std::function<void(Result<Json>)>;

// Answers whether the command exists. A handled synchronous command has replied before this
// returns; an asynchronous one replies from its own thread when its body ends. `key_order` gives
// the page's own order of an argument's keys, asked only during this call; without it a command
// whose errors follow that order takes the keys sorted.
bool invoke_handler(App& app, const std::string& command, const InputJson& args, Reply reply,
                    const ArgKeyOrder& key_order = nullptr);

// The names of the table, in test order.
std::vector<std::string_view> command_names();

// Where a command's body runs: inside invoke_handler on the calling (main) thread, on a task
// thread of its own, or on the one worker that runs the long bridge commands one at a time.
enum class CommandRuns { Main, Task, BridgeWorker };
CommandRuns command_runs(std::string_view command);

}  // namespace norvu_lib
