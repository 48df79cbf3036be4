// How a DsnRequest (session_options.h) goes out on MAIL and RCPT (RFC 3461).
#pragma once

#include <string>
#include <string_view>

#include "session_options.h"

namespace Velbrook {

// The xtext of RFC 3461 section 4: '+', '=', and bytes outside '!' to '~' as "+XX".
std::string Xtext(std::string_view text);

// The parameters MAIL FROM carries (" RET=... ENVID=..."), and those of each RCPT TO.
std::string DsnMailParameters(const DsnRequest& request);
std::string DsnRecipientParameters(const DsnRequest& request);

}  // namespace Velbrook
