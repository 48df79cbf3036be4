// Content encodings of MIME (RFC 2045, 2047, 2231); Base64 is in base64.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Velbrook {

// True when no byte of text is outside 7-bit ASCII.
bool IsAscii(std::string_view text);

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsUtf8(std::string_view text);

// The charset to declare for text: UTF-8 where it is, else "unknown-8bit" (RFC 1428), which
// carries every byte unchanged without claiming what they mean.
const char* CharsetOf(std::string_view text);

// One text line as quoted-printable lines (RFC 2045 section 6.7): at most 76 characters each,
// every line but the last ending in a soft break "=".
std::vector<std::string> QuotedPrintableLines(std::string_view line);

// Text as RFC 2047 "B" encoded words of at most 66 characters each, never splitting a UTF-8
// character between two words.
std::vector<std::string> EncodedWords(std::string_view text);

// A parameter value in RFC 2231 form: charset''percent-encoded.
std::string ExtendedParameterValue(std::string_view value);

}  // namespace Velbrook
