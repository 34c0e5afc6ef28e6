// Windows and web views: facts of the calling window (or the one its "label" names), monitors and
// the pointer, and the few changes the pages may make.

#include "page_services/internal.h"

namespace norvu_lib::page_services {

namespace {

using platform::MonitorFacts;
using platform::WindowFacts;

// Turns a platform point into {"x","y"}; every position returned here, including each monitor's
// position and work-area position, takes this shape.
Json point(const platform::Point& p) {
  return Json{{"x", p.x}, {"y", p.y}};
}
// The {"width","height"} counterpart of point, used for web view, window and monitor sizes alike.
Json size(const platform::Size& s) {
  return Json{{"width", s.width}, {"height", s.height}};
}

// One monitor as pages see it: name and scale factor, full position and size, and the work area
// nested as its own position and size pair.
Json monitor(const MonitorFacts& m) {
  return Json{{"name", m.name},
              {"position", point(m.position)},
              {"size", size(m.size)},
              {"scaleFactor", m.scale_factor},
              {"workArea", {{"position", point(m.work_position)}, {"size", size(m.work_size)}}}};
}

// A monitor the platform did not find becomes JSON null, so currentMonitor and primaryMonitor
// answer null for it.
Json maybe_monitor(const std::optional<MonitorFacts>& m) {
  return m ? monitor(*m) : Json(nullptr);
}

// Every operation here reaches the window control through this, and it is dereferenced directly,
// so the host must have one set.
platform::WindowControl& windows(Call& call) {
  return *call.state.host.windows;
}

// One fact of the target window.
template <class F>
Result<Json> fact(Call& call, F pick) {
  // fact reads the whole WindowFacts of the target once and lets pick choose one field; this is
  // why each window.* query below is a single lambda.
  NORVU_PS_ARG(label, call.target());
  NORVU_PS_ARG(facts, windows(call).window_facts(*label));
  return pick(*facts);
}

// op is a WebShell member that takes a label and returns Status; instantiating shell_op with show,
// hide or set_focus turns that method into an operation that answers through from_status.
template <Status (platform::WebShell::*op)(std::string_view)>
Result<Json> shell_op(Call& call) {
  NORVU_PS_ARG(label, call.target());
  // These go through the app's shell, not through the window control that the rest of this file
  // uses.
  return from_status((call.app().shell().*op)(*label));
}

}  // namespace

// Appends the table to out in the order written; every row here runs on the main thread.
void add_window_operations(std::vector<Operation>& out) {
  const Operation rows[] = {
      {"webview.list", Runs::Main,
       [](Call& c) -> Result<Json> {
         // Starts as an empty array, so a program with no windows answers [] rather than null.
         Json labels = Json::array();
         for (const auto& label : windows(c).window_labels()) labels.push_back(label);
         return labels;
       }},
      {"webview.position", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(label, c.target());
         // webview.position and webview.size both fetch the whole bounds and keep one half of it.
         NORVU_PS_ARG(bounds, windows(c).webview_bounds(*label));
         return point(bounds->position);
       }},
      {"webview.size", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(label, c.target());
         NORVU_PS_ARG(bounds, windows(c).webview_bounds(*label));
         return size(bounds->size);
       }},
      {"webview.toggleInspector", Runs::Main,
       [](Call& c) -> Result<Json> {
         // Unlike the other per-window rows, this one uses the caller's own label rather than
         // c.target(), so a "label" argument does not redirect it.
         return from_status(windows(c).toggle_inspector(c.caller.label));
       }},
      {"window.outerPosition", Runs::Main,
       [](Call& c) {
         return fact(c, [](const WindowFacts& f) { return point(f.outer_position); });
       }},
      {"window.innerPosition", Runs::Main,
       [](Call& c) {
         return fact(c, [](const WindowFacts& f) { return point(f.inner_position); });
       }},
      {"window.innerSize", Runs::Main,
       [](Call& c) { return fact(c, [](const WindowFacts& f) { return size(f.inner_size); }); }},
      {"window.outerSize", Runs::Main,
       [](Call& c) { return fact(c, [](const WindowFacts& f) { return size(f.outer_size); }); }},
      {"window.scaleFactor", Runs::Main,
       [](Call& c) { return fact(c, [](const WindowFacts& f) { return Json(f.scale_factor); }); }},
      {"window.isMaximized", Runs::Main,
       [](Call& c) { return fact(c, [](const WindowFacts& f) { return Json(f.maximized); }); }},
      {"window.isMinimized", Runs::Main,
       [](Call& c) { return fact(c, [](const WindowFacts& f) { return Json(f.minimized); }); }},
      {"window.isFullscreen", Runs::Main,
       [](Call& c) { return fact(c, [](const WindowFacts& f) { return Json(f.fullscreen); }); }},
      {"window.isVisible", Runs::Main,
       [](Call& c) { return fact(c, [](const WindowFacts& f) { return Json(f.visible); }); }},
      {"window.isFocused", Runs::Main,
       [](Call& c) { return fact(c, [](const WindowFacts& f) { return Json(f.focused); }); }},
      {"window.isDecorated", Runs::Main,
       [](Call& c) { return fact(c, [](const WindowFacts& f) { return Json(f.decorated); }); }},
      {"window.isResizable", Runs::Main,
       [](Call& c) { return fact(c, [](const WindowFacts& f) { return Json(f.resizable); }); }},
      {"window.title", Runs::Main,
       [](Call& c) { return fact(c, [](const WindowFacts& f) { return Json(f.title); }); }},
      {"window.currentMonitor", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(label, c.target());
         NORVU_PS_ARG(m, windows(c).window_monitor(*label));
         // *m is itself optional: no monitor gives null.
         return maybe_monitor(*m);
       }},
      {"window.primaryMonitor", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(m, windows(c).primary_monitor());
         return maybe_monitor(*m);
       }},
      {"window.availableMonitors", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(all, windows(c).monitors());
         // No monitors gives an empty array.
         Json out = Json::array();
         for (const auto& m : *all) out.push_back(monitor(m));
         return out;
       }},
      {"window.cursorPosition", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(p, windows(c).cursor_position());
         return point(*p);
       }},
      {"window.theme", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(label, c.target());
         // prefers_dark takes no label, so this check is the only part of the answer that depends
         // on the target; without it an unknown label would still get "dark" or "light".
         if (!c.app().shell().window_exists(*label)) {
           return make_error("window " + *label + " not found");
         }
         NORVU_PS_ARG(dark, windows(c).prefers_dark());
         // true becomes "dark" and false becomes "light".
         return Json(*dark ? "dark" : "light");
       }},
      {"window.toggleMaximize", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(label, c.target());
         // Maximizing goes through the window control, while show, hide and setFocus below go
         // through the shell.
         return from_status(windows(c).toggle_maximize(*label));
       }},
      {"window.show", Runs::Main, shell_op<&platform::WebShell::show>},
      {"window.hide", Runs::Main, shell_op<&platform::WebShell::hide>},
      {"window.setFocus", Runs::Main, shell_op<&platform::WebShell::set_focus>},
  };
  // Copies the rows after what out already holds.
  out.insert(out.end(), std::begin(rows), std::end(rows));
}

}  // namespace norvu_lib::page_services
