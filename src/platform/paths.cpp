/*
 * Builds the resources path from the executable's folder. A path with no parent, or one equal to
 * its own parent such as a root, is an error.
 */
#include "platform/paths.h"

#include "platform/resources_layout.h"

namespace norvu_lib::platform {

Result<std::filesystem::path> resources_dir(Paths& paths) {
  auto exe = paths.own_executable();
  if (!exe) return make_error(exe.error());
  if (!exe->has_parent_path() || exe->parent_path() == *exe)
    return make_error("Cannot find exe dir");
  return exe->parent_path() / layout::kResourcesFolder;
}

}  // namespace norvu_lib::platform
