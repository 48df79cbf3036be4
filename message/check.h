// What can be known wrong about a message before anything is sent, checked alike for sending
// and for printing.
#pragma once

#include <string>

#include "../mail/email.h"
#include "../net/error.h"

namespace Velbrook {

namespace CheckErrors {
inline constexpr char kInvalidReplyTo[] = "ERROR invalid Reply-To address";
inline constexpr char kInvalidHeaderField[] = "ERROR invalid header field";
inline constexpr char kInvalidCharset[] = "ERROR invalid charset";
inline constexpr char kInvalidContentType[] = "ERROR invalid content type";
inline constexpr char kInvalidContentId[] = "ERROR invalid Content-ID";
inline constexpr char kInlineWithoutHtml[] = "ERROR inline part without an HTML text";

inline constexpr ClassifiedError kClasses[] = {
    {kInvalidReplyTo, ErrorClass::kInvalidInput},
    {kInvalidHeaderField, ErrorClass::kInvalidInput},
    {kInvalidCharset, ErrorClass::kInvalidInput},
    {kInvalidContentType, ErrorClass::kInvalidInput},
    {kInvalidContentId, ErrorClass::kInvalidInput},
    {kInlineWithoutHtml, ErrorClass::kInvalidInput},
};
}  // namespace CheckErrors

// Throws the SmtpErrors, CheckErrors or AttachmentErrors text for the first fault,
// errorDetail set: a CR, LF or NUL in an address, a header field, the subject or heloName
// (which may be empty: none given), which would add commands or header lines of the input's
// choosing; an address that is not one mailbox, bare or "Name <address>" (an angle bracket
// elsewhere, for one); an address too long for a header line; a header field that is not
// "Name: value", names a field the message writes from its own settings, or has a line over
// 998 octets; a charset name that is not one (RFC 2978); no recipients (a group's members
// count, an empty group none); an attachment type that is not "type/subtype[; parameters]";
// inline parts without an HTML text, or with a Content-ID that is not one; an unreadable
// attachment or inline part.
void CheckMessage(const EMail& message, const std::string& heloName, std::string& errorDetail);

// The HELO name's part of CheckMessage, for a session that greets without a message.
void CheckHeloName(const std::string& heloName, std::string& errorDetail);

}  // namespace Velbrook
