// App windows and shortcuts are not part of this build yet.
#include "nrvapp/nrvapp.h"

#include "lib/dispatcher.h"

namespace norvu_lib::nrvapp {

std::string last_app_window_step() { return {}; }
Result<Json> create_app_shortcut(App&, const std::string&, const std::string&, const std::string&) {
  return make_error(not_built_error("create_app_shortcut"));
}
Result<Json> remove_app_shortcut(App&, const std::string&) {
  return make_error(not_built_error("remove_app_shortcut"));
}

}  // namespace norvu_lib::nrvapp
