#pragma once
// Libraries opened by name when a feature first needs them instead of being linked: a linked
// library is mapped, with everything it pulls in, at every start of the program, also by a run
// that never fetches, unpacks or checks a signature.

#include <string>

#include "common/result.h"

namespace norvu_lib {

class SharedLibrary {
 public:
  // Opens the library by its SONAME ("libcurl.so.4"), resolving all of its symbols now so that a
  // broken installation shows here and not in the middle of an operation. It is never closed:
  // libraries such as libcurl keep global state and threads that must outlive every caller.
  static Result<SharedLibrary> open(const char* soname);

  // The function `name` as `out`; an error naming the function and the library when it lacks it.
  template <class F>
  Status find(const char* name, F*& out) const {
    auto address = find_address(name);
    if (!address) return make_error(address.error());
    out = reinterpret_cast<F*>(*address);
    return {};
  }

  const std::string& soname() const { return soname_; }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  Result<void*> find_address(const char* name) const;

  void* handle_;
  std::string soname_;
};

}  // namespace norvu_lib
