#include "platform/http/idn.h"

#include <cstdint>
#include <string>

#include "platform/http/library.h"
#include "platform/text.h"

namespace platform::idn {
namespace {

// The few declarations of <idn2.h> used here, so that building needs only
// the library, which is opened at run time. Their values are part of the
// library's stable interface (soname libidn2.so.0).
using LookupU8 = int (*)(const std::uint8_t* src, std::uint8_t** lookupname,
                         int flags);
using Free = void (*)(void* ptr);
using Strerror = const char* (*)(int rc);
constexpr int kOK = 0;
constexpr int kNFCInput = 1;
constexpr int kTransitional = 4;
constexpr int kNonTransitional = 8;

struct Idn2 {
  LookupU8 lookupU8;
  Free free;
  Strerror strerror;
};

Result<Idn2> open() {
  Result<Library> library = Library::Open("libidn2.so.0", "libidn2");
  if (!library) return std::unexpected(library.error());
  Idn2 idn2{};
  library->Bind("idn2_lookup_u8", idn2.lookupU8)
      .Bind("idn2_free", idn2.free)
      .Bind("idn2_strerror", idn2.strerror);
  if (Status bound = library->Bound(); !bound) {
    return std::unexpected(bound.error());
  }
  return idn2;
}

// The library, opened once for the whole process and never closed.
const Result<Idn2>& load() {
  static const Result<Idn2> idn2 = open();
  return idn2;
}

}  // namespace

bool NeedsConversion(std::string_view host) {
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

Result<std::string> HostToASCII(std::string_view host) {
  const Result<Idn2>& loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  const Idn2& idn2 = *loaded;
  // The library reads a NUL-terminated text.
  const std::string text(host);
  const auto* src = reinterpret_cast<const std::uint8_t*>(text.c_str());
  std::uint8_t* ascii = nullptr;
  int rc = idn2.lookupU8(src, &ascii, kNFCInput | kNonTransitional);
  // Names valid under IDNA 2003 only (symbols, some mappings) still work in
  // browsers and in libcurl, which tries the transitional processing next.
  if (rc != kOK) rc = idn2.lookupU8(src, &ascii, kTransitional);
  if (rc != kOK) return Fail(LowerInitial(idn2.strerror(rc)));
  std::string out(reinterpret_cast<const char*>(ascii));
  idn2.free(ascii);
  return out;
}

}  // namespace platform::idn
