#include "mail/oauth.h"

#include <gtest/gtest.h>

#include <string>

#include "message/base64.h"

namespace {

using namespace Velbrook;

// RFC 7628 section 4.1's client message, byte for byte; and the saslname escapes of RFC 5801.
TEST(OAuth, ClientMessages) {
  const std::string token = "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==";
  Secret bearer(OAuthBearerLength("user@example.com", "server.example.com", 143, token));
  OAuthBearerMessage("user@example.com", "server.example.com", 143, token, bearer);
  EXPECT_EQ(Base64(bearer.Value()),
            "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9QmVh"
            "cmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB");
  // The length asked for up front is the length written: the secret never moves.
  EXPECT_EQ(bearer.Value().size(),
            OAuthBearerLength("user@example.com", "server.example.com", 143, token));
  Secret escaped(OAuthBearerLength("a=b,c", "h", 25, "t"));
  OAuthBearerMessage("a=b,c", "h", 25, "t", escaped);
  EXPECT_EQ(escaped.Value(),
            "n,a=a=3Db=2Cc,\x01host=h\x01port=25\x01"
            "auth=Bearer t\x01\x01");
  Secret xoauth2(XOAuth2Length("someuser@example.com", "ya29.vF9dft4qmTc2"));
  XOAuth2Message("someuser@example.com", "ya29.vF9dft4qmTc2", xoauth2);
  EXPECT_EQ(xoauth2.Value(),
            "user=someuser@example.com\x01"
            "auth=Bearer ya29.vF9dft4qmTc2\x01\x01");
  EXPECT_EQ(xoauth2.Value().size(), XOAuth2Length("someuser@example.com", "ya29.vF9dft4qmTc2"));
}

// RFC 7628 section 4.3's error challenge, and what a server may send instead.
TEST(OAuth, ErrorChallengesAsPeopleReadThem) {
  const struct {
    std::string challenge;
    std::string summary;
  } cases[] = {
      {"eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJleGFtcGxlX3Njb3BlIiwib3BlbmlkLWNvbmZpZ3Vy"
       "YXRpb24iOiJodHRwczovL2V4YW1wbGUuY29tLy53ZWxsLWtub3duL29wZW5pZC1jb25maWd1cmF0aW9uIn0=",
       "status \"invalid_token\", scope \"example_scope\""},
      {Base64("{ \"scope\" : \"a b\", \"status\" : \"401\" }"), "status \"401\", scope \"a b\""},
      {Base64("{\"status\":\"in\\\"valid\"}"), "status \"in\\\"valid\""},
      {Base64("not json"), "\"not json\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(OAuthErrorSummary(c.challenge), c.summary);
}

}  // namespace
