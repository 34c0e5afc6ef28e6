// No app windows or shortcuts: no app-window step runs, and the shortcut commands answer that
// they are unavailable.
#include "nrvapp/nrvapp.h"

#include "lib/dispatcher.h"

namespace norvu_lib::nrvapp {

std::string last_app_window_step() {
  return {};
}
Result<Json> create_app_shortcut(App&, const std::string&, const std::string&, const std::string&) {
  return make_error(unavailable_error("create_app_shortcut"));
}
Result<Json> remove_app_shortcut(App&, const std::string&) {
  return make_error(unavailable_error("remove_app_shortcut"));
}

}  // namespace norvu_lib::nrvapp
