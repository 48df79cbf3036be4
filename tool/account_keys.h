// The keys of an account that msmtp users have beyond the connection's: the sender, the header
// of a relayed message, local names, delivery status notifications, the protocol and the
// delivery log. Their values are checked as the file is read (IsFit).
#pragma once

#include <optional>
#include <string>

#include "mail/smtp.h"
#include "message/sendmail_input.h"
#include "tool/config.h"

namespace Velbrook::Tool {

// Whether value fits key; false, with expected set, where it does not. Keys of no concern here
// fit any value.
bool IsFit(const std::string& key, const std::string& value, std::string& expected);

// The envelope sender: with auto_from on, the user's login name "@" maildomain (or alone,
// where maildomain is empty), else `from` with msmtp's %U, %H, %C and %M filled in; a
// commandLine sender (-f, --from) wins unless allow_from_override is off.
std::optional<std::string> SenderOf(const Account& account,
                                    const std::optional<std::string>& commandLine);

// A file name the account gives (aliases, logfile): a leading "~" stands for $HOME, as in msmtp.
std::optional<std::string> FileOf(const Account& account, const std::string& key);

// The header settings of a relayed message, over those already in options.
void ApplyHeaderKeys(const Account& account, RelayOptions& options);

// dsn_notify, dsn_return and protocol, over those already in options.
void ApplySessionKeys(const Account& account, SessionOptions& options);

// -N, -R and -V, where given (on the command line, or kept with a queued message), over the
// account's dsn_notify and dsn_return.
void ApplyDsnOverrides(const std::optional<std::string>& notify,
                       const std::optional<std::string>& ret,
                       const std::optional<std::string>& envelopeId, SessionOptions& options);

// DSN settings as sendmail's -N and -R take them (and dsn_notify, dsn_return): nothing, with
// why set, for a value that is neither. "off" gives an empty setting.
std::optional<std::string> DsnNotify(const std::string& value, std::string& why);
std::optional<std::string> DsnReturn(const std::string& value, std::string& why);

// velbrook-send writes every header itself: a header key it cannot honour (set_date_header
// off, say) is a mistake, "FILE:LINE: key value: why".
bool CheckComposedHeaderKeys(const Account& account, std::string& error);

}  // namespace Velbrook::Tool
