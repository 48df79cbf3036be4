#include "mail/extensions.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace Velbrook {

namespace {

std::string Uppercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// The SIZE line's number; 0 for one that is not a number a size can hold.
std::size_t DeclaredSize(const std::string& digits) {
  if (digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<std::size_t>(std::stoull(digits));
}

// The first SIZE line that has a value decides.
std::size_t SizeLimitOf(const Reply& ehlo) {
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::vector<std::string> words = Words(ehlo.lines[i]);
    if (words.size() >= 2 && Uppercase(words[0]) == "SIZE") return DeclaredSize(words[1]);
  }
  return 0;
}

std::vector<std::string> LoginMechanismsOf(const Reply& ehlo) {
  std::vector<std::string> mechanisms;
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string line = Uppercase(ehlo.lines[i]);
    if (line.compare(0, 4, "AUTH") != 0 || line.size() < 5 || (line[4] != ' ' && line[4] != '='))
      continue;
    for (std::string& word : Words(line.substr(5))) mechanisms.push_back(std::move(word));
  }
  return mechanisms;
}

}  // namespace

Extensions::Extensions(const Reply& ehlo)
    : extended(!ehlo.lines.empty()),
      sizeLimit(SizeLimitOf(ehlo)),
      loginMechanisms(LoginMechanismsOf(ehlo)) {
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::vector<std::string> words = Words(ehlo.lines[i]);
    if (!words.empty()) keywords.push_back(Uppercase(words[0]));
  }
}

bool Extensions::Offers(const std::string& keyword) const {
  return std::find(keywords.begin(), keywords.end(), keyword) != keywords.end();
}

}  // namespace Velbrook
