/*
 * Returns default seams and ignores the environment, so this build changes nothing.
 */
#include "build_seams.h"

namespace norvu_lib {

BuildSeams build_seams(const platform::Environment&) {
  return {};
}

}  // namespace norvu_lib
