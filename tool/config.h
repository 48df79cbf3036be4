// Accounts in a configuration file, written as msmtp users know them:
//
//   defaults
//   port 587
//   tls on
//
//   account work
//   host smtp.example.org
//   user carol
//   passwordeval pass show mail/work
//
//   account default : work
//
// A file with only the keys below works unchanged with msmtp. An account begins with the
// settings of the `defaults` sections above it, then takes those of each account it names
// after ':' (as that account has them, in the order named), then its own; a later setting wins.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mail/smtp.h"

namespace Velbrook::Tool {

struct ConfigValue {
  std::string value;
  std::string origin;  // "FILE:LINE"
};

struct Account {
  std::string name;                           // empty where no account was chosen
  std::string file;                           // the file read, empty where there is none
  std::map<std::string, ConfigValue> values;  // key -> value, after inheritance
};

// The file is explicitPath if that is non-empty, else $XDG_CONFIG_HOME/velbrook/config
// (~/.config by default), else /etc/velbrook.conf; there need be none. accountName "" asks for
// the account "default", which need not exist; a name given must. On a mistake returns nothing,
// with error "FILE:LINE: what is wrong" or "FILE: what is wrong".
std::optional<Account> LoadAccount(const std::string& explicitPath, const std::string& accountName,
                                   std::string& error);

// The same for text read from file, without looking at the file itself.
std::optional<Account> ParseAccount(const std::string& text, const std::string& file,
                                    const std::string& accountName, std::string& error);

// `password`, or the first line that `passwordeval` prints, run with /bin/sh -c and waited for
// at most limit; an account with neither gives true and an empty password.
bool AccountPassword(const Account& account, std::string& password, std::string& error,
                     std::chrono::milliseconds limit = std::chrono::minutes(5));

// The getters below return nothing, with error empty, where the account does not set the key;
// an unfit value (only in an account made by hand: files are checked when read) sets error.

// A plain text setting: host, from, user, domain, tls_trust_file.
std::optional<std::string> ValueOf(const Account& account, const std::string& key);

std::optional<int> PortOf(const Account& account, std::string& error);

// "host:port" as SMTP takes it; without a port, 465 for implicit TLS and 25 otherwise.
std::optional<std::string> ServerOf(const Account& account, std::string& error);

// Seconds; `timeout off` gives nothing, leaving the program's own limit.
std::optional<double> TimeoutOf(const Account& account, std::string& error);

// tls off: kOff; tls on: kStartTls, or kImplicit with tls_starttls off.
std::optional<TlsMode> TlsModeOf(const Account& account, std::string& error);

// tls_certcheck: whether the server's certificate is checked.
std::optional<bool> CertificateCheckOf(const Account& account, std::string& error);

struct Authentication {
  bool login = true;  // auth off: no login, even with a user
  // "PLAIN", "LOGIN", "OAUTHBEARER", "XOAUTH2", or empty for the best the server offers
  std::string mechanism;
};
std::optional<Authentication> AuthenticationOf(const Account& account, std::string& error);

// The signatures that dkim_domain, each pair of dkim_selector and dkim_key, and dkim_headers
// ask for; nothing where neither dkim_selector nor dkim_key is set.
std::optional<std::vector<DkimSettings>> DkimOf(const Account& account, std::string& error);

// "key value (FILE:LINE)" lines for --show-config; a password shows as ********, and the
// command of passwordeval is shown, not run.
std::string DescribeAccount(const Account& account);

}  // namespace Velbrook::Tool
