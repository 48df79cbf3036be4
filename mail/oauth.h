// The client messages of the OAuth 2.0 logins, OAUTHBEARER (RFC 7628) and XOAUTH2, and what a
// server's error challenge says.
#pragma once

#include <string>

#include "net/secret.h"

namespace Velbrook {

// RFC 7628 section 3.1: "n,a=USER," ^A "host=HOST" ^A "port=PORT" ^A "auth=Bearer TOKEN" ^A ^A.
// Appended to message, made with the capacity the Length function gives, so that the token is
// never copied to an allocation that outlives it.
void OAuthBearerMessage(const std::string& user, const std::string& host, int port,
                        const std::string& token, Secret& message);
// "user=USER" ^A "auth=Bearer TOKEN" ^A ^A, as Google and Microsoft define XOAUTH2.
void XOAuth2Message(const std::string& user, const std::string& token, Secret& message);
std::size_t OAuthBearerLength(const std::string& user, const std::string& host, int port,
                              const std::string& token);
std::size_t XOAuth2Length(const std::string& user, const std::string& token);

// The Base64 JSON of a 334 error challenge (RFC 7628 section 3.2.2) as people read it:
// 'status "invalid_token", scope "mail"'; the decoded text itself where it holds neither.
std::string OAuthErrorSummary(const std::string& challenge);

}  // namespace Velbrook
