// Base64 (RFC 4648) encoders for each kind of processor the library runs on, in the unbroken
// form and in the MIME line form of message bodies (RFC 2045 section 6.8).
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

struct Base64Encoder {
  const char* name;
  // Padded and unbroken, Base64Length(length) bytes; returns the end.
  char* (*encode)(const char* data, std::size_t length, char* out);
  // A line of 76 characters and CR LF for every 57 bytes; where last is set, one more line
  // holds the rest, written even when nothing is left. Returns the end.
  char* (*lines)(const char* data, std::size_t length, bool last, char* out);
};

// The encoders this processor runs: the portable one first, the fastest last.
std::vector<Base64Encoder> UsableBase64Encoders();
// The fastest of them, chosen once.
const Base64Encoder& FastestBase64Encoder();

// The bytes that the lines of length bytes take, CR LF included.
constexpr std::size_t Base64LinesLength(std::size_t length, bool last) {
  const std::size_t full = length / kBase64LineBytes;
  const std::size_t rest = last ? Base64Length(length % kBase64LineBytes) + 2 : 0;
  return full * (Base64Length(kBase64LineBytes) + 2) + rest;
}

// The lines into a buffer of at least Base64LinesLength(length, last) bytes; returns the end.
char* EncodeBase64Lines(const char* data, std::size_t length, bool last, char* out);

}  // namespace Velbrook
