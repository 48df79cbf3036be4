// What can be known wrong about a message before anything is sent, checked alike for sending
// and for printing.
#pragma once

#include <string>

#include "mail/email.h"

namespace Velbrook {

// Throws the SmtpErrors or AttachmentErrors text for the first fault, errorDetail set: a CR,
// LF or NUL in an address, the subject or heloName (which may be empty: none given), which
// would add commands or header lines of the input's choosing; an angle bracket inside an
// address; an address too long for a header line; no recipients; an unreadable attachment.
void CheckMessage(const EMail& message, const std::string& heloName, std::string& errorDetail);

// The HELO name's part of CheckMessage, for a session that greets without a message.
void CheckHeloName(const std::string& heloName, std::string& errorDetail);

}  // namespace Velbrook
