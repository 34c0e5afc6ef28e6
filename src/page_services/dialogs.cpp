// Message boxes and file pickers for a page: one at a time per window, answered without holding
// the main thread.

#include <fmt/format.h>

#include <atomic>

#include "config/context.h"
#include "page_services/internal.h"

namespace norvu_lib::page_services {

namespace {

using platform::MessageDialog;

// Claims the window's one dialog; the release runs when the dialog has answered.
class DialogSlot {
 public:
  // Inserting the caller's label into the dialogs set under mu is the claim; a second claim from
  // the same window fails with kDialogOpen until the first is released. The shared_ptr lets every
  // copy of an answer callback share one slot.
  static Result<std::shared_ptr<DialogSlot>> claim(Call& call) {
    auto& state = call.state;
    std::lock_guard lock(state.mu);
    if (!state.dialogs.insert(call.caller.label).second) {
      return make_error(std::string(kDialogOpen));
    }
    return std::shared_ptr<DialogSlot>(new DialogSlot(state, call.caller.label));
  }
  // Frees the window if every callback copy is dropped without an answer.
  ~DialogSlot() { release(); }
  // Copies of the answer callback may outlive the answer; the window is free once it is given.
  void release() {
    // The exchange makes release run once: without it, the destructor after an explicit release
    // could erase a slot that a newer dialog in the same window has just claimed.
    if (released_.exchange(true)) return;
    std::lock_guard lock(state_.mu);
    state_.dialogs.erase(label_);
  }

 private:
  DialogSlot(PageServices::State& state, std::string label)
      : state_(state), label_(std::move(label)) {}
  PageServices::State& state_;
  std::string label_;
  std::atomic<bool> released_{false};
};

// Matching is exact: an absent kind or "info" gives Info, while "Warning" with a capital is
// refused.
Result<MessageDialog::Kind> kind_of(const Call& call) {
  auto kind = arg_opt_string(call.name, call.args, "kind");
  if (!kind) return make_error(kind.error());
  if (!*kind || **kind == "info") return MessageDialog::Kind::Info;
  if (**kind == "warning") return MessageDialog::Kind::Warning;
  if (**kind == "error") return MessageDialog::Kind::Error;
  return bad_arg(
      call, "kind",
      fmt::format("unknown variant `{}`, expected one of `info`, `warning`, `error`", **kind));
}

// An absent title falls back to the product name; a title of the wrong type returns the decoding
// error.
Result<std::string> title_of(const Call& call) {
  auto title = arg_opt_string(call.name, call.args, "title");
  if (!title) return make_error(title.error());
  return title->value_or(call.app().context().product_name);
}

// All arguments are decoded before the slot is claimed, so a bad argument never leaves the
// window's dialog slot taken.
void message(Call& call, Reply reply) {
  NORVU_PS_ARG_REPLY(text, arg_string(call.name, call.args, "message"), reply);
  NORVU_PS_ARG_REPLY(title, title_of(call), reply);
  NORVU_PS_ARG_REPLY(kind, kind_of(call), reply);
  NORVU_PS_ARG_REPLY(slot, DialogSlot::claim(call), reply);
  MessageDialog box;
  box.title = *title;
  box.message = *text;
  box.kind = *kind;
  box.parent = call.caller.label;
  call.app().dialogs().message(box, [slot = *slot, reply]() mutable {
    // Release comes before the reply, so a page that opens its next dialog as soon as it gets the
    // answer finds the slot free.
    slot->release();
    reply(Json(nullptr));
  });
}

// A question with two buttons: the confirming one answers true.
void question(Call& call, Reply reply, const char* ok, const char* cancel) {
  NORVU_PS_ARG_REPLY(text, arg_string(call.name, call.args, "message"), reply);
  NORVU_PS_ARG_REPLY(title, title_of(call), reply);
  NORVU_PS_ARG_REPLY(kind, kind_of(call), reply);
  NORVU_PS_ARG_REPLY(slot, DialogSlot::claim(call), reply);
  platform::ConfirmDialog box;
  box.title = *title;
  box.message = *text;
  box.ok_label = ok;
  box.cancel_label = cancel;
  box.kind = *kind;
  box.parent = call.caller.label;
  // The answer is true for the ok button and false for cancel; the labels come from the table
  // rows.
  call.app().dialogs().confirm(box, [slot = *slot, reply](bool yes) mutable {
    slot->release();
    reply(Json(yes));
  });
}

// An absent or null "filters" gives no filters; each entry must be a map with a name and a list of
// extensions, and a failure in either is reported with bad_arg's fixed text in place of the
// decoder's own error.
Result<std::vector<platform::FileFilter>> filters_of(const Call& call) {
  std::vector<platform::FileFilter> out;
  if (!call.args.is_object()) return out;
  auto it = call.args.find("filters");
  if (it == call.args.end() || it->is_null()) return out;
  if (!it->is_array()) return arg_type_mismatch(call.name, "filters", *it, "a sequence");
  for (const auto& f : *it) {
    if (!f.is_object()) return arg_type_mismatch(call.name, "filters", f, "a map");
    platform::FileFilter filter;
    auto name = arg_string(call.name, f, "name");
    if (!name) return bad_arg(call, "filters", "a filter needs a name");
    filter.name = *name;
    auto extensions = arg_strings(call.name, f, "extensions");
    if (!extensions) return bad_arg(call, "filters", "a filter needs a list of extensions");
    filter.extensions = *extensions;
    out.push_back(std::move(filter));
  }
  return out;
}

void pick(Call& call, Reply reply, platform::FileDialog::Mode mode) {
  platform::FileDialog dialog;
  dialog.mode = mode;
  dialog.parent = call.caller.label;
  NORVU_PS_ARG_REPLY(title, arg_opt_string(call.name, call.args, "title"), reply);
  NORVU_PS_ARG_REPLY(default_path, arg_opt_string(call.name, call.args, "defaultPath"), reply);
  NORVU_PS_ARG_REPLY(filters, filters_of(call), reply);
  dialog.title = title->value_or("");
  dialog.default_path = default_path->value_or("");
  dialog.filters = std::move(*filters);
  // "multiple" and "directory" are read only when opening; a save dialog ignores them unchecked
  // and keeps the FileDialog defaults.
  if (mode == platform::FileDialog::Mode::Open) {
    NORVU_PS_ARG_REPLY(multiple, arg_opt_bool(call.name, call.args, "multiple"), reply);
    NORVU_PS_ARG_REPLY(directory, arg_opt_bool(call.name, call.args, "directory"), reply);
    dialog.multiple = multiple->value_or(false);
    dialog.directory = directory->value_or(false);
  }
  NORVU_PS_ARG_REPLY(slot, DialogSlot::claim(call), reply);
  // Copied now because the answer shape depends on it: null for a cancel or an empty choice, an
  // array when multiple, else the first path, so ["/a","/b"] with multiple off answers "/a".
  const bool list = dialog.multiple;
  call.state.host.pickers->pick_files(
      dialog, [slot = *slot, reply, list](std::optional<std::vector<std::string>> chosen) mutable {
        slot->release();
        if (!chosen || chosen->empty()) {
          reply(Json(nullptr));
        } else if (list) {
          reply(Json(*chosen));
        } else {
          reply(Json(chosen->front()));
        }
      });
}

}  // namespace

void add_dialog_operations(std::vector<Operation>& out) {
  // Each row has only an async body: it starts on the main thread and replies later from the
  // dialog's callback.
  const Operation rows[] = {
      {"dialog.message", Runs::Main, nullptr, message},
      {"dialog.ask", Runs::Main, nullptr,
       [](Call& c, Reply r) { question(c, std::move(r), "Yes", "No"); }},
      {"dialog.confirm", Runs::Main, nullptr,
       [](Call& c, Reply r) { question(c, std::move(r), "Ok", "Cancel"); }},
      {"dialog.open", Runs::Main, nullptr,
       [](Call& c, Reply r) { pick(c, std::move(r), platform::FileDialog::Mode::Open); }},
      {"dialog.save", Runs::Main, nullptr,
       [](Call& c, Reply r) { pick(c, std::move(r), platform::FileDialog::Mode::Save); }},
  };
  out.insert(out.end(), std::begin(rows), std::end(rows));
}

}  // namespace norvu_lib::page_services
