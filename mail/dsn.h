// Delivery status notifications asked for on MAIL and RCPT (RFC 3461).
#pragma once

#include <string>
#include <string_view>

namespace Velbrook {

struct DsnRequest {
  std::string notify;      // "NEVER", or some of "SUCCESS", "FAILURE", "DELAY" joined by ','
  std::string ret;         // "FULL" or "HDRS"
  std::string envelopeId;  // ENVID, as given: it goes out as xtext

  bool Wanted() const { return !notify.empty() || !ret.empty() || !envelopeId.empty(); }
};

// The xtext of RFC 3461 section 4: '+', '=', and bytes outside '!' to '~' as "+XX".
std::string Xtext(std::string_view text);

// The parameters MAIL FROM carries (" RET=... ENVID=..."), and those of each RCPT TO.
std::string DsnMailParameters(const DsnRequest& request);
std::string DsnRecipientParameters(const DsnRequest& request);

}  // namespace Velbrook
