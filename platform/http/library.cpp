#include "platform/http/library.h"

#include <dlfcn.h>

#include <utility>

namespace platform {
namespace {

// The reason the last dl* call failed.
std::string dlProblem() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Library::Library(void* handle, std::string name)
    : handle_(handle), name_(std::move(name)) {}

Result<Library> Library::Open(const char* file, std::string name) {
  void* handle = dlopen(file, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return Fail("load " + name + ": " + dlProblem());
  return Library(handle, std::move(name));
}

void* Library::lookup(const char* symbol) {
  dlerror();
  void* found = dlsym(handle_, symbol);
  if (found == nullptr && missing_.empty()) missing_ = dlProblem();
  return found;
}

void* Library::find(const char* symbol) const { return dlsym(handle_, symbol); }

Status Library::Bound() const {
  if (missing_.empty()) return {};
  return Failure(missing_);
}

std::unexpected<Error> Library::Failure(std::string cause) const {
  return Fail("load " + name_ + ": " + cause);
}

}  // namespace platform
