/*
 * Builds the parameter text for MAIL and RCPT. Each parameter brings its own leading space, so the
 * result can be appended straight to a command, and an unset field adds nothing.
 */
#include "mail/dsn.h"

namespace Velbrook {

std::string Xtext(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex. A space
    // becomes "+20".
    const auto byte = static_cast<unsigned char>(c);
    if (byte < '!' || byte > '~' || c == '+' || c == '=') {
      encoded += '+';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xf];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

std::string DsnMailParameters(const DsnRequest& request) {
  std::string parameters;
  if (!request.ret.empty()) parameters += " RET=" + request.ret;
  if (!request.envelopeId.empty()) parameters += " ENVID=" + Xtext(request.envelopeId);
  return parameters;
}

std::string DsnRecipientParameters(const DsnRequest& request) {
  return request.notify.empty() ? "" : " NOTIFY=" + request.notify;
}

}  // namespace Velbrook
