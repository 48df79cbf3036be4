#include "mail/oauth.h"

#include <cctype>
#include <string_view>

#include "message/printable.h"

namespace Velbrook {

namespace {

constexpr char kSeparator = '\x01';  // ^A, between the key-value pairs
constexpr std::size_t kMaxShownChallenge = 200;

// "a=USER," with "=" and "," written as RFC 5801 section 4 asks for a saslname.
std::string SaslName(const std::string& user) {
  std::string name;
  for (char c : user) {
    if (c == '=') {
      name += "=3D";
    } else if (c == ',') {
      name += "=2C";
    } else {
      name += c;
    }
  }
  return name;
}

std::string BearerHeader(const std::string& user, const std::string& host, int port) {
  return "n,a=" + SaslName(user) + "," + kSeparator + "host=" + host + kSeparator +
         "port=" + std::to_string(port) + kSeparator + "auth=Bearer ";
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Stops at the first byte outside the alphabet, such as the padding.
std::string DecodeBase64(std::string_view text) {
  std::string decoded;
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = Base64Value(c);
    if (value < 0) break;
    bits = (bits << 6) | static_cast<unsigned int>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return decoded;
}

// The string value of "key" in a flat JSON object, escapes kept as written; "" where absent.
std::string JsonString(const std::string& json, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  for (std::size_t at = json.find(quoted); at != std::string::npos;
       at = json.find(quoted, at + 1)) {
    std::size_t i = at + quoted.size();
    while (i < json.size() && std::isspace(static_cast<unsigned char>(json[i]))) ++i;
    if (i >= json.size() || json[i] != ':') continue;
    ++i;
    while (i < json.size() && std::isspace(static_cast<unsigned char>(json[i]))) ++i;
    if (i >= json.size() || json[i] != '"') continue;
    std::string value;
    for (++i; i < json.size() && json[i] != '"'; ++i) {
      if (json[i] == '\\' && i + 1 < json.size()) value += json[i++];
      value += json[i];
    }
    return value;
  }
  return "";
}

}  // namespace

std::size_t OAuthBearerLength(const std::string& user, const std::string& host, int port,
                              const std::string& token) {
  return BearerHeader(user, host, port).size() + token.size() + 2;
}

std::size_t XOAuth2Length(const std::string& user, const std::string& token) {
  return 5 + user.size() + 1 + 12 + token.size() + 2;
}

void OAuthBearerMessage(const std::string& user, const std::string& host, int port,
                        const std::string& token, Secret& message) {
  message.Value().append(BearerHeader(user, host, port)).append(token);
  message.Value().append(2, kSeparator);
}

void XOAuth2Message(const std::string& user, const std::string& token, Secret& message) {
  message.Value().append("user=").append(user).append(1, kSeparator).append("auth=Bearer ");
  message.Value().append(token).append(2, kSeparator);
}

std::string OAuthErrorSummary(const std::string& challenge) {
  const std::string json = DecodeBase64(challenge);
  const std::string status = JsonString(json, "status");
  const std::string scope = JsonString(json, "scope");
  if (status.empty() && scope.empty())
    return "\"" + Printable(json.substr(0, kMaxShownChallenge)) + "\"";
  std::string summary = "status \"" + Printable(status) + "\"";
  if (!scope.empty()) summary += ", scope \"" + Printable(scope) + "\"";
  return summary;
}

}  // namespace Velbrook
