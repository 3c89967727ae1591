#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

// Internationalized host names. libidn2, the library libcurl itself uses for
// them, is opened on the first name that needs it, so a run that meets none
// does not load it.
namespace platform::idn {

// Whether `host` holds a byte outside ASCII, and so needs HostToASCII before
// it can be looked up.
bool NeedsConversion(std::string_view host);

// `host`, a UTF-8 host name, in the ASCII form a name server knows
// ("bücher.test" becomes "xn--bcher-kva.test"): IDNA 2008 with the
// non-transitional mapping of Unicode TR46 ("faß.de" keeps its "ß"), and the
// transitional one only for a name the first refuses, as libcurl does. The
// text is taken as UTF-8 whatever the locale. Fails with "load libidn2:
// <cause>" when the library is missing, else with libidn2's reason, in lower
// case.
Result<std::string> HostToASCII(std::string_view host);

}  // namespace platform::idn
