#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// A shared library opened at run time (dlopen) rather than linked, so that a
// program pays for loading it only when it first needs it. The library stays
// loaded for the life of the process. Errors read "load <name>: <cause>".
class Library {
 public:
  // Opens the library file `file` ("libz.so.1"); `name` ("zlib") is what
  // errors call it.
  static Result<Library> Open(const char* file, std::string name);

  // Points `function` at the library's function `symbol`, or at nothing
  // when the library lacks it; Bound then says which one was missing.
  template <typename F>
  Library& Bind(const char* symbol, F*& function) {
    function = reinterpret_cast<F*>(lookup(symbol));
    return *this;
  }

  // Points `function` at the function `symbol` of the library or of one it
  // loaded, for one the program can do without; false, and nothing
  // pointed at, when there is none. Bound does not count it.
  template <typename F>
  bool Find(const char* symbol, F*& function) {
    function = reinterpret_cast<F*>(find(symbol));
    return function != nullptr;
  }

  // Fails, naming the first missing function, when a Bind found nothing.
  Status Bound() const;

  // "load <name>: <cause>", for checks the caller makes after binding (a
  // version too old, a setup call that failed).
  std::unexpected<Error> Failure(std::string cause) const;

 private:
  Library(void* handle, std::string name);
  void* lookup(const char* symbol);
  void* find(const char* symbol) const;

  void* handle_;
  std::string name_;
  std::string missing_;  // the first Bind's problem, or ""
};

}  // namespace platform
