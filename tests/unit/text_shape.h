// Checks text against a shape: '9' a digit, 'h' a lowercase hex digit, 'a' a letter, '~' a sign;
// every other character stands for itself.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace VelbrookTest {

inline bool FitsShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool fits = false;
    switch (shape[i]) {
      case '9':
        fits = std::isdigit(c) != 0;
        break;
      case 'h':
        fits = std::isdigit(c) != 0 || (c >= 'a' && c <= 'f');
        break;
      case 'a':
        fits = std::isalpha(c) != 0;
        break;
      case '~':
        fits = c == '+' || c == '-';
        break;
      default:
        fits = c == static_cast<unsigned char>(shape[i]);
        break;
    }
    if (!fits) return false;
  }
  return true;
}

// "<32 lowercase hex digits@domain>".
inline bool IsMessageIdAt(std::string_view id, std::string_view domain) {
  return id.size() > 33 && FitsShape(id.substr(0, 33), "<" + std::string(32, 'h')) &&
         id.substr(33) == "@" + std::string(domain) + ">";
}

}  // namespace VelbrookTest
