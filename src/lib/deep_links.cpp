// Links are not taken in: a second launch brings the main window forward, and take_deep_links
// answers that it is unavailable.
#include "lib/deep_links.h"

#include "lib/dispatcher.h"
#include "lib/main_window.h"

namespace norvu_lib {

void handle_deep_links(App&, const std::vector<std::string>&) {}
Result<Json> take_deep_links(App&) {
  return make_error(unavailable_error("take_deep_links"));
}
bool find_app_link_arg(const std::vector<std::string>&) {
  return false;
}
void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}
void on_deep_link_event(App&, const Json&) {}

}  // namespace norvu_lib
