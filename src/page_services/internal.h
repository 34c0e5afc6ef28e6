#pragma once
// Shared by the page services' files: their state, one call, and the rows of the table.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/args.h"
#include "page_services/page_services.h"

namespace norvu_lib::page_services {

// A page's handle: a picture or a menu, owned by the page that made it.
struct Resource {
  std::string label;
  uint64_t page = 0;
  std::variant<platform::Icon, std::vector<platform::MenuEntry>> value;
};

struct ShownNotice {
  uint32_t id = 0;
  std::string title;
  std::string body;
};

struct PageServices::State {
  App& app;
  Host host;
  Options options;

  std::mutex mu;  // guards what follows; never held across a call into the shell
  uint32_t next_rid = 1;
  std::map<uint32_t, std::shared_ptr<const Resource>> resources;
  std::map<std::string, uint64_t, std::less<>> current_page;  // label -> latest page seen
  std::set<std::string, std::less<>> dialogs;                 // windows showing a dialog
  std::vector<ShownNotice> notices;

  std::once_flag bundle_once;  // guards bundle_type
  std::string bundle_type;

  State(App& a, Host h, Options o) : app(a), host(h), options(std::move(o)) {}
};

struct Call {
  PageServices::State& state;
  const platform::PageCaller& caller;
  std::string_view name;
  const InputJson& args;

  App& app() const { return state.app; }
  // The window an operation acts on: its "label" argument, else the calling window.
  Result<std::string> target() const;
};

enum class Runs { Main, Task };

struct Operation {
  std::string_view name;
  Runs runs = Runs::Main;
  Result<Json> (*sync)(Call&) = nullptr;
  void (*async)(Call&, Reply) = nullptr;  // replies when its work ends
};

void add_app_event_operations(std::vector<Operation>& out);
void add_resource_operations(std::vector<Operation>& out);
void add_window_operations(std::vector<Operation>& out);
void add_dialog_operations(std::vector<Operation>& out);
void add_system_operations(std::vector<Operation>& out);

// "invalid args `{key}` for command `{name}`: {detail}"
Error bad_arg(const Call& call, std::string_view key, std::string_view detail);

// The calling page's resource, or "resource {rid} not found" (also for another page's).
Result<std::shared_ptr<const Resource>> own_resource(Call& call, uint32_t rid);
// The same as an entry of the table, or its end; state.mu is held by the caller.
std::map<uint32_t, std::shared_ptr<const Resource>>::iterator find_own(Call& call, uint32_t rid);

// null for success, else the error.
inline Result<Json> from_status(const Status& st) {
  if (!st) return make_error(st.error());
  return Json(nullptr);
}

#define NORVU_PS_ARG(var, expr) \
  auto var = (expr);            \
  if (!var) return make_error(var.error())

#define NORVU_PS_ARG_REPLY(var, expr, reply) \
  auto var = (expr);                         \
  if (!var) {                                \
    reply(make_error(var.error()));          \
    return;                                  \
  }

}  // namespace norvu_lib::page_services
