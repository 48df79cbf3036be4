/*
 * Turns text that may not travel as it is into ASCII forms for body lines, header text and
 * parameter values. The last two name their charset through CharsetOf, which rests on IsUtf8, so
 * bytes that are not well-formed UTF-8 are still carried, under another label. No state is kept
 * between calls.
 */
#include "message/encoding.h"

#include <cstring>

#include "message/base64.h"
#include "message/utf8.h"

namespace Velbrook {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr std::size_t kQuotedPrintableWidth = 76;
// Leaves a line of "Subject: " and one word within the 76 characters of RFC 2047 section 2.
constexpr std::size_t kEncodedWordWidth = 66;

std::string HexEscape(char prefix, unsigned char byte) {
  return {prefix, kUpperHex[byte >> 4], kUpperHex[byte & 15]};
}

}  // namespace

bool IsAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

bool IsUtf8(std::string_view text) {
  Utf8Decoder decoder;
  for (unsigned char byte : text)
    if (!decoder.Take(byte)) return false;
  // Text that ends inside a multi-byte character passes the loop, so it is refused here.
  return !decoder.Midway();
}

const char* CharsetOf(std::string_view text) {
  return IsUtf8(text) ? "UTF-8" : "unknown-8bit";
}

std::vector<std::string> QuotedPrintableLines(std::string_view line) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(line[i]);
    bool last = i + 1 == line.size();
    bool whitespace = byte == ' ' || byte == '\t';
    // White space is literal except as the last byte, where it could be stripped on the way: "a b
    // " gives "a b=20".
    bool literal = (byte >= 33 && byte <= 126 && byte != '=') || (whitespace && !last);
    std::size_t width = literal ? 1 : 3;
    // Room is left for the soft break "=" that ends a continued line.
    if (lines.back().size() + width > kQuotedPrintableWidth - 1) {
      lines.back() += '=';
      lines.emplace_back();
    }
    std::string& current = lines.back();
    if (literal) {
      current += static_cast<char>(byte);
    } else {
      current += '=';
      current += kUpperHex[byte >> 4];
      current += kUpperHex[byte & 15];
    }
  }
  return lines;
}

std::vector<std::string> EncodedWords(std::string_view text) {
  const std::string prefix = std::string("=?") + CharsetOf(text) + "?B?";
  // Three bytes make four Base64 characters. For UTF-8 the prefix takes 10 and "?=" 2 of the 66,
  // leaving 54: 13 whole groups, so 39 bytes and a word of 64 characters.
  const std::size_t bytesPerWord = (kEncodedWordWidth - prefix.size() - 2) / 4 * 3;
  const bool utf8 = IsUtf8(text);
  std::vector<std::string> words;
  while (!text.empty()) {
    std::size_t take = std::min(bytesPerWord, text.size());
    // Moves the cut back to where a character begins; take stays at least 1, so the outer loop
    // advances.
    while (utf8 && take < text.size() && take > 1 &&
           Utf8Decoder::IsContinuation(static_cast<unsigned char>(text[take])))
      --take;
    std::string word = prefix;
    AppendBase64(text.data(), take, word);
    words.push_back(word + "?=");
    text.remove_prefix(take);
  }
  return words;
}

std::string ExtendedParameterValue(std::string_view value) {
  static const char kAttributeSpecials[] = "!#$&+-.^_`|~";
  std::string encoded = std::string(CharsetOf(value)) + "''";
  for (unsigned char byte : value) {
    // strchr also finds the terminating NUL of the list, so byte 0 is ruled out first and becomes
    // %00.
    bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                 (byte >= '0' && byte <= '9') ||
                 (byte != 0 && std::strchr(kAttributeSpecials, byte) != nullptr);
    encoded += plain ? std::string(1, static_cast<char>(byte)) : HexEscape('%', byte);
  }
  return encoded;
}

}  // namespace Velbrook
