// Linked only into the test build of the program, never into norvu: the tool packages come from
// the address in NORVU_TEST_RESOURCES_URL and are checked with the key in
// NORVU_TEST_RESOURCES_PUBKEY (base64 of a minisign public-key text), so that an end-to-end test
// can serve packages it signed itself. Read before main, while the process has one thread.
#include <cstdlib>

#include "resources/provision.h"

namespace {

const bool kSourceSet = [] {
  const char* url = std::getenv("NORVU_TEST_RESOURCES_URL");
  const char* key = std::getenv("NORVU_TEST_RESOURCES_PUBKEY");
  if (url == nullptr || key == nullptr) return false;
  norvu_lib::resources::set_package_source_for_tests({url, key});
  return true;
}();

}  // namespace
