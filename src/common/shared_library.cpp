#include "common/shared_library.h"

#include <dlfcn.h>

#include <mutex>

namespace norvu_lib {

namespace {

// dlerror's text is per thread but also shared by every dl* call on it: read it under one lock
// right after the call that failed.
std::mutex& dl_mutex() {
  static std::mutex m;
  return m;
}

std::string last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  std::lock_guard lock(dl_mutex());
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return make_error("the library " + std::string(soname) +
                      " cannot be loaded (is it installed?): " + last_dl_error());
  }
  return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::find_address(const char* name) const {
  std::lock_guard lock(dl_mutex());
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    return make_error("the library " + soname_ + " has no function " + name + ": " +
                      last_dl_error());
  }
  return address;
}

}  // namespace norvu_lib
