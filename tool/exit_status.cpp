/*
 * Turns the text of a raised error into an exit status: ClassOf gives its class, the last reply's
 * code grades a refusal, and a table settles the rest.
 */
#include "tool/exit_status.h"

#include "mail/errors.h"

namespace Velbrook::Tool {

namespace {

// The two refusal classes have no row, since their status depends on the reply code.
const struct {
  ErrorClass errorClass;
  int status;
} kStatusOfClass[] = {
    {ErrorClass::kInvalidInput, kDataError}, {ErrorClass::kUnreadableFile, kNoInput},
    {ErrorClass::kNoHost, kNoHost},          {ErrorClass::kUnavailable, kUnavailable},
    {ErrorClass::kTemporary, kTemporary},    {ErrorClass::kNoPermission, kNoPermission},
    {ErrorClass::kProtocol, kProtocol},      {ErrorClass::kIO, kIOError},
    {ErrorClass::kConfiguration, kConfig},   {ErrorClass::kSystem, kOSError},
    {ErrorClass::kInternal, kSoftware},
};

bool Transient(int code) {
  return code >= 400 && code < 500;
}

// Refusals are graded by the reply: 4xx may pass later, 5xx will not.
int StatusOfRefusal(ErrorClass errorClass, int code) {
  // A login refused with 454 is temporary, one refused with 535 is kNoPermission.
  if (errorClass == ErrorClass::kLoginRefused) return Transient(code) ? kTemporary : kNoPermission;
  if (Transient(code)) return kTemporary;
  // 550 gives kUnavailable; a code outside 400 to 599 does not fit a refusal and gives kProtocol.
  return code >= 500 && code < 600 ? kUnavailable : kProtocol;
}

}  // namespace

int ExitStatusFor(const char* text, const Reply& lastReply) {
  const ErrorClass errorClass = ClassOf(text);
  if (errorClass == ErrorClass::kRefusal || errorClass == ErrorClass::kLoginRefused)
    return StatusOfRefusal(errorClass, lastReply.code);
  for (const auto& entry : kStatusOfClass)
    if (entry.errorClass == errorClass) return entry.status;
  // Reached by a class without a row.
  return kSoftware;
}

}  // namespace Velbrook::Tool
