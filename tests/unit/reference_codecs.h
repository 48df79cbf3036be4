// Independent encoders and decoders that tests hold the library's output against.
#pragma once

#include <openssl/evp.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace VelbrookTest {

inline std::string ReferenceBase64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                               reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Strict: padded groups of four from the RFC 4648 alphabet, padding only at the end.
inline std::string DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) throw std::invalid_argument("Base64 length");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool final = i + 4 == text.size();
    int pad = final ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    unsigned int group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int v = k >= 4 - static_cast<std::size_t>(pad) ? 0 : value(text[i + k]);
      if (v < 0) throw std::invalid_argument("Base64 character");
      group = (group << 6) | static_cast<unsigned int>(v);
    }
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

// Lines of one quoted-printable encoded text line back to its bytes. Throws where the lines
// break RFC 2045 section 6.7: a missing soft break, a broken or lower-case escape, a literal
// byte outside printable ASCII, white space ending the text.
inline std::string DecodeQuotedPrintable(const std::vector<std::string>& lines) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    bool last = n + 1 == lines.size();
    if (!last) {
      if (line.empty() || line.back() != '=') throw std::invalid_argument("no soft break");
      line.remove_suffix(1);
    } else if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      throw std::invalid_argument("trailing white space");
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (c == '=') {
        if (i + 2 >= line.size()) throw std::invalid_argument("split escape");
        int high = hex(line[i + 1]);
        int low = hex(line[i + 2]);
        if (high < 0 || low < 0) throw std::invalid_argument("bad escape");
        out += static_cast<char>(high * 16 + low);
        i += 2;
      } else if ((c >= 33 && c <= 126) || c == ' ' || c == '\t') {
        out += static_cast<char>(c);
      } else {
        throw std::invalid_argument("literal byte outside printable ASCII");
      }
    }
  }
  return out;
}

struct EncodedWord {
  std::string charset;
  std::string bytes;
};

// An RFC 2047 "B" encoded word; throws unless word is exactly one.
inline EncodedWord DecodeEncodedWord(std::string_view word) {
  if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=")
    throw std::invalid_argument("not an encoded word");
  std::string_view inner = word.substr(2, word.size() - 4);
  std::size_t mark = inner.find("?B?");
  if (mark == std::string_view::npos || mark == 0) throw std::invalid_argument("not B encoding");
  return {std::string(inner.substr(0, mark)), DecodeBase64(inner.substr(mark + 3))};
}

}  // namespace VelbrookTest
