/*
 * Replaces ASCII control bytes with visible escapes in one pass; bytes of 0x80 and above are
 * copied, which keeps UTF-8 text readable, and so is a backslash.
 */
#include "message/printable.h"

namespace Velbrook {

std::string Printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace Velbrook
