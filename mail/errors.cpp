#include "mail/errors.h"

#include <cstring>
#include <iterator>

#include "mail/reply.h"
#include "mail/smtp.h"
#include "message/address.h"
#include "message/attachment.h"
#include "message/check.h"
#include "message/compose.h"
#include "message/dkim.h"
#include "message/sendmail_input.h"
#include "net/socket.h"
#include "net/tls.h"

namespace Velbrook {

namespace {

template <std::size_t size>
void Append(const ClassifiedError (&table)[size], std::vector<ClassifiedError>& all) {
  all.insert(all.end(), std::begin(table), std::end(table));
}

std::vector<ClassifiedError> Gathered() {
  std::vector<ClassifiedError> all;
  Append(SocketErrors::kClasses, all);
  Append(TlsErrors::kClasses, all);
  Append(kReplyErrorClasses, all);
  Append(SmtpErrors::kClasses, all);
  Append(AttachmentErrors::kClasses, all);
  Append(ComposeErrors::kClasses, all);
  Append(AddressErrors::kClasses, all);
  Append(CheckErrors::kClasses, all);
  Append(MessageErrors::kClasses, all);
  Append(DkimErrors::kClasses, all);
  return all;
}

}  // namespace

const std::vector<ClassifiedError>& AllErrors() {
  static const std::vector<ClassifiedError> all = Gathered();
  return all;
}

// By content as well as by address: a copy of a text, or one seen through another copy of
// the library, is still that text.
ErrorClass ClassOf(const char* text) {
  if (text == nullptr) return ErrorClass::kInternal;
  for (const ClassifiedError& error : AllErrors())
    if (error.text == text || std::strcmp(error.text, text) == 0) return error.errorClass;
  return ErrorClass::kInternal;
}

}  // namespace Velbrook
