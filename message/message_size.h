// The size of a message as RFC 1870 declares it, found without encoding it.
#pragma once

#include <cstddef>
#include <string>

#include "../mail/email.h"
#include "compose.h"

namespace Velbrook {

// The octets ComposeMessage writes for the message, two for every CR LF, without the
// dot-stuffing and the final "." (RFC 1870 section 4). Base64 lines are counted from the length
// of their data, so attachments are read once more but never encoded. Throws as
// ComposeMessage does.
std::size_t MessageSize(const EMail& message, const MessageIdentity& identity,
                        std::string& errorDetail);

}  // namespace Velbrook
