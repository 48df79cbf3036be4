// Content encodings of MIME (RFC 2045, 2047, 2231) and Base64 (RFC 4648).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Velbrook {

// Base64 of RFC 4648 section 4, padded, as one unbroken string, appended to out.
void AppendBase64(const char* data, std::size_t length, std::string& out);
// The same into a buffer of at least Base64Length(length) bytes; returns the end.
char* EncodeBase64(const char* data, std::size_t length, char* out);
constexpr std::size_t Base64Length(std::size_t length) {
  return (length + 2) / 3 * 4;
}
// The bytes of one 76-character line of Base64 content (RFC 2045 section 6.8).
inline constexpr std::size_t kBase64LineBytes = 57;
std::string Base64(std::string_view data);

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
