// The table of page operations and its dispatcher: name -> where it runs -> one body that decodes
// the arguments and carries the operation out. Decoding comes first, so a bad argument changes
// nothing.

#include "page_services/page_services.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "commands/dispatcher.h"
#include "common/fatal.h"
#include "common/log.h"
#include "page_services/internal.h"

namespace norvu_lib::page_services {

namespace {

const std::vector<Operation>& table() {
  // Built once on first use, with thread-safe static initialisation; the order of the add calls
  // decides which row wins a duplicate name.
  static const std::vector<Operation> rows = [] {
    std::vector<Operation> out;
    add_app_event_operations(out);
    add_resource_operations(out);
    add_window_operations(out);
    add_dialog_operations(out);
    add_system_operations(out);
    return out;
  }();
  return rows;
}

// A linear scan returning the first match; nullptr for an unknown name lets invoke answer false
// without touching any state.
const Operation* find_operation(std::string_view name) {
  for (const auto& row : table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// A body that throws (a JSON conversion, an allocation) answers with the exception's text.
void execute(const Operation& row, PageServices::State& state, const platform::PageCaller& caller,
             const InputJson& args, const Reply& reply) {
  // Call holds references to caller and args that are valid only during this call, so an async
  // body that replies later must copy what it needs.
  Call call{state, caller, row.name, args};
  try {
    if (row.async) {
      row.async(call, reply);
      return;
    }
    reply(row.sync(call));
  } catch (const std::exception& e) {
    log::error(log::kLib, "page operation {} failed: {}", row.name, e.what());
    reply(make_error(fmt::format("command {} failed: {}", row.name, e.what())));
  }
}

// A window that loaded another page leaves the handles of the page before behind.
void forget_earlier_pages(PageServices::State& state, const platform::PageCaller& caller) {
  std::lock_guard lock(state.mu);
  auto [it, added] = state.current_page.try_emplace(caller.label, caller.page);
  if (!added) {
    if (it->second == caller.page) return;
    it->second = caller.page;
  }
  for (auto r = state.resources.begin(); r != state.resources.end();) {
    if (r->second->label == caller.label && r->second->page != caller.page) {
      r = state.resources.erase(r);
    } else {
      ++r;
    }
  }
}

}  // namespace

std::vector<std::string_view> operation_names() {
  std::vector<std::string_view> out;
  for (const auto& row : table()) out.push_back(row.name);
  return out;
}

PageServices::PageServices(App& app, Host host, Options options)
    : state_(std::make_shared<State>(app, host, std::move(options))) {}

PageServices::~PageServices() = default;

// forget_earlier_pages runs before the body, so a new page never reaches its predecessor's
// handles. Task rows run on a detached thread holding copies of caller, args and the shared State,
// so they stay valid after this returns and even after PageServices is destroyed.
bool PageServices::invoke(const platform::PageCaller& caller, const std::string& name,
                          const InputJson& args, Reply reply) {
  const Operation* row = find_operation(name);
  if (row == nullptr) return false;
  forget_earlier_pages(*state_, caller);
  if (row->runs == Runs::Main) {
    execute(*row, *state_, caller, args, reply);
  } else {
    spawn_detached([row, state = state_, caller, args, reply = std::move(reply)] {
      execute(*row, *state, caller, args, reply);
    });
  }
  return true;
}

// Drops every resource of the label and its page record, so a new window reusing the label starts
// with no handles.
void PageServices::window_closed(std::string_view label) {
  std::lock_guard lock(state_->mu);
  for (auto r = state_->resources.begin(); r != state_->resources.end();) {
    if (r->second->label == label) {
      r = state_->resources.erase(r);
    } else {
      ++r;
    }
  }
  if (auto it = state_->current_page.find(label); it != state_->current_page.end()) {
    state_->current_page.erase(it);
  }
}

Result<std::string> Call::target() const {
  auto label = arg_opt_string(name, args, "label");
  if (!label) return make_error(label.error());
  return label->value_or(caller.label);
}

Error bad_arg(const Call& call, std::string_view key, std::string_view detail) {
  return make_error(invalid_args_error(key, call.name, detail));
}

// Matches the label and the page, so a handle from another window or an earlier page looks absent;
// the caller must already hold mu.
std::map<uint32_t, std::shared_ptr<const Resource>>::iterator find_own(Call& call, uint32_t rid) {
  auto& resources = call.state.resources;
  auto it = resources.find(rid);
  if (it == resources.end() || it->second->label != call.caller.label ||
      it->second->page != call.caller.page) {
    return resources.end();
  }
  return it;
}

// Returns the shared_ptr, so the resource stays usable after the lock is released even if another
// call erases its entry.
Result<std::shared_ptr<const Resource>> own_resource(Call& call, uint32_t rid) {
  std::lock_guard lock(call.state.mu);
  auto it = find_own(call, rid);
  if (it == call.state.resources.end())
    return make_error(fmt::format("resource {} not found", rid));
  return it->second;
}

}  // namespace norvu_lib::page_services
