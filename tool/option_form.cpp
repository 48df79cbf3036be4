// The message given by options, with what they leave out taken from an account.
#include <sstream>

#include "message/address.h"
#include "tool/account_keys.h"
#include "tool/config.h"
#include "tool/delivery.h"
#include "tool/exit_status.h"

namespace Velbrook::Tool {

namespace {

// Gives the mistake its common prefix and returns the status for it, so that callers can return
// the call itself.
int ConfigurationMistake(const std::string& mistake, std::string& error) {
  error = "ERROR in the configuration: " + mistake;
  return kConfig;
}

// The account's mechanisms are matched in upper case, unlike the lower-case values of --auth. A
// name outside the four gives kAny, which asks for no particular mechanism.
LoginMechanism MechanismNamed(const std::string& name) {
  if (name == "PLAIN") return LoginMechanism::kPlain;
  if (name == "LOGIN") return LoginMechanism::kLogin;
  if (name == "OAUTHBEARER") return LoginMechanism::kOAuthBearer;
  if (name == "XOAUTH2") return LoginMechanism::kXOAuth2;
  return LoginMechanism::kAny;
}

// The server, sender and user: the command line's, else the account's.
int TakeEndpoints(const Arguments& arguments, const Account& account, Delivery& delivery,
                  std::string& error) {
  std::string mistake;
  // The account's server is not even looked at when --server is given, so a mistake that ServerOf
  // would find there does not stop the run.
  std::optional<std::string> server =
      arguments.server ? arguments.server : ServerOf(account, mistake);
  if (!mistake.empty()) return ConfigurationMistake(mistake, error);
  std::optional<std::string> from = SenderOf(account, arguments.from);
  // Printing sends nothing, so it needs no server.
  if (!server && arguments.print) server = "";
  if (!server || !from) {
    // If both are missing, the server alone is reported: "no server: give --server HOST:PORT or an
    // account that has a host (-a NAME)".
    error = std::string(!server ? "no server: give --server HOST:PORT"
                                : "no sender: give --from ADDRESS") +
            " or an account that has " + (!server ? "a host" : "a from address") + " (-a NAME)";
    return kUsage;
  }
  delivery.server = *server;
  delivery.message.from = *from;
  std::optional<Authentication> authentication = AuthenticationOf(account, mistake);
  if (!mistake.empty()) return ConfigurationMistake(mistake, error);
  // An account that says nothing about authentication counts as one that logs in.
  const bool login = !authentication || authentication->login;
  // The mechanism from the account gives way to --auth.
  if (authentication && !arguments.auth)
    delivery.options.login = MechanismNamed(authentication->mechanism);
  // --user asks for a login even where the account turns it off. Without --user, and with login
  // off, the user stays empty, and TakeAccountPassword then asks for no password.
  if (arguments.user) {
    delivery.user = *arguments.user;
  } else if (login) {
    delivery.user = ValueOf(account, "user").value_or("");
  }
  return kDelivered;
}

// The password of a login: --password-file or --password-fd, else the account's.
int TakeAccountPassword(const Arguments& arguments, const Account& account, Delivery& delivery,
                        std::string& error) {
  // Needs delivery.user, so it has to run after TakeEndpoints. Printing logs in nowhere and needs
  // no password.
  if (delivery.user.empty() || arguments.print) return kDelivered;
  if (arguments.passwordFile && arguments.passwordDescriptor) {
    error = "give the password one way only: with --password-file or with --password-fd";
    return kUsage;
  }
  // A source on the command line settles the matter: if it fails, the account's password is not
  // tried instead.
  if (arguments.passwordFile || arguments.passwordDescriptor)
    return ReadPassword(arguments, delivery.password, error);
  std::string mistake;
  // Uses the time limit that TakeSessionSettings has stored by now.
  if (!AccountPassword(account, delivery.password, mistake, delivery.options.timeout))
    return ConfigurationMistake(mistake, error);
  // An empty password counts as none and ends in the usage error below.
  if (!delivery.password.empty()) return kDelivered;
  error = "no password for " + delivery.user +
          ": give --password-file, --password-fd, or the account's password or passwordeval";
  return kUsage;
}

// The account's settings first, so that the command line's win.
int TakeSessionSettings(const Arguments& arguments, const Account& account, Delivery& delivery,
                        std::string& error) {
  SessionOptions& options = delivery.options;
  // Shared by the four readers below and tested once after the last of them. On a mistake the
  // options may already be partly filled, and the caller must not use them.
  std::string mistake;
  // One setting replaces both limits: with 30 seconds in the account, the reply to the message
  // gets 30 seconds too and not its longer default.
  if (std::optional<double> seconds = TimeoutOf(account, mistake))
    options.timeout = options.dataEndTimeout = TimeLimit(*seconds);
  if (std::optional<TlsMode> mode = TlsModeOf(account, mistake)) options.tls = *mode;
  // The condition asks whether the setting is present, not whether it is true, so a check turned
  // off gets through and is stored.
  if (std::optional<bool> check = CertificateCheckOf(account, mistake))
    options.tlsSettings.verify = *check;
  if (std::optional<std::vector<DkimSettings>> dkim = DkimOf(account, mistake))
    options.dkim = std::move(*dkim);
  if (!mistake.empty()) return ConfigurationMistake(mistake, error);
  options.tlsSettings.caFile = ValueOf(account, "tls_trust_file").value_or("");
  options.heloName = ValueOf(account, "domain").value_or("");
  ApplySessionKeys(account, options);
  // EHLO, to use what the server offers; HELO only where it does not know EHLO.
  options.extendedHello = options.heloFallback = true;
  // Has to stay last, because it puts the command line's values over the account's.
  ApplyOptions(arguments, options);
  return kDelivered;
}

// Gives the words that --tls accepts, so SetTlsMode and this function must change together. The
// switch has no default label, which lets a compiler warn about a mode added without a case.
const char* TlsModeName(TlsMode mode) {
  switch (mode) {
    case TlsMode::kStartTls:
      return "starttls";
    case TlsMode::kImplicit:
      return "implicit";
    case TlsMode::kOff:
      return "off";
    case TlsMode::kAuto:
      break;
  }
  return "auto";
}

// SetAuth stores one of the four named mechanisms, so the final "on" is not what --show-config
// prints for --auth.
const char* MechanismName(LoginMechanism mechanism) {
  switch (mechanism) {
    case LoginMechanism::kPlain:
      return "plain";
    case LoginMechanism::kLogin:
      return "login";
    case LoginMechanism::kOAuthBearer:
      return "oauthbearer";
    case LoginMechanism::kXOAuth2:
      return "xoauth2";
    case LoginMechanism::kAny:
      break;
  }
  return "on";
}

// Stream formatting drops trailing zeros: 30 gives "30" and 2.5 gives "2.5", where std::to_string
// would give "30.000000".
std::string Seconds(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// Gives lines such as "timeout 30 (command line)".
void AddLine(std::string& shown, const std::string& key, const std::string& value,
             const std::string& origin) {
  shown += key + " " + value + " (" + origin + ")\n";
}

// What --show-config prints: the account's settings with their lines, then what the command
// line sets over them.
std::string Shown(const Arguments& arguments, const Account& account) {
  std::string shown = account.file.empty() ? "# no configuration file\n" : "";
  shown += DescribeAccount(account);
  // The lines from here on follow the account's, so a key can appear twice, and the later line is
  // the one that counts. Where the account has its own key for a setting, that key is shown:
  // --helo appears as domain, --cafile as tls_trust_file, --insecure as tls_certcheck off.
  const std::string here = "command line";
  if (arguments.server) AddLine(shown, "server", *arguments.server, here);
  if (arguments.from) AddLine(shown, "from", *arguments.from, here);
  if (arguments.user) AddLine(shown, "user", *arguments.user, here);
  // Shows where the password is read from; the file itself is not opened here.
  if (arguments.passwordFile) AddLine(shown, "password-file", *arguments.passwordFile, here);
  if (arguments.passwordDescriptor)
    AddLine(shown, "password-fd", std::to_string(*arguments.passwordDescriptor), here);
  if (arguments.timeoutSeconds) AddLine(shown, "timeout", Seconds(*arguments.timeoutSeconds), here);
  if (arguments.helo) AddLine(shown, "domain", *arguments.helo, here);
  if (arguments.caFile) AddLine(shown, "tls_trust_file", *arguments.caFile, here);
  if (arguments.insecure) AddLine(shown, "tls_certcheck", "off", here);
  if (arguments.tls) AddLine(shown, "tls", TlsModeName(*arguments.tls), here);
  if (arguments.auth) AddLine(shown, "auth", MechanismName(*arguments.auth), here);
  if (arguments.addressFamily)
    AddLine(shown, "address-family",
            *arguments.addressFamily == AddressFamily::kIPv4 ? "ipv4" : "ipv6", here);
  return shown;
}

}  // namespace

int SessionFromAccount(const Arguments& arguments, const Account& account, Delivery& delivery,
                       std::string& error) {
  // The order matters. The settings come first because reading the password needs their time
  // limit, and the endpoints come before the password because they decide whether there is a user
  // to log in. The first step that fails ends the loop, with its message in error.
  for (auto step : {TakeSessionSettings, TakeEndpoints, TakeAccountPassword})
    if (int status = step(arguments, account, delivery, error); status != kDelivered) return status;
  return kDelivered;
}

int FromOptions(const Arguments& arguments, Delivery& delivery, std::string& error) {
  std::string mistake;
  // SetText refuses an empty value for both options, so an empty string here means that the option
  // was not given.
  std::optional<Account> account =
      LoadAccount(arguments.configFile.value_or(""), arguments.account.value_or(""), mistake);
  if (!account) return ConfigurationMistake(mistake, error);
  // Returns before recipients, sender or password are asked for, so the settings can be shown for
  // a command line that could not send anything.
  if (arguments.showConfig) {
    delivery.shownSettings = Shown(arguments, *account);
    return kDelivered;
  }
  // The log is opened before any session exists. If that fails, the run ends as a configuration
  // mistake with nothing sent, and no delivery goes unlogged for that reason.
  if (!CheckComposedHeaderKeys(*account, mistake) ||
      !(delivery.log = DeliveryLog::Open(*account, "velbrook-send", mistake)))
    return ConfigurationMistake(mistake, error);
  // One of the three lists is enough, so a message may go to Bcc recipients alone.
  if (arguments.to.empty() && arguments.cc.empty() && arguments.bcc.empty()) {
    error = "no recipient: give --to, --cc or --bcc";
    return kUsage;
  }
  if (int status = SessionFromAccount(arguments, *account, delivery, error); status != kDelivered)
    return status;
  delivery.message.subject = arguments.subject.value_or("");
  for (const FileArgument& file : arguments.attachments) {
    // AppendFile leaves the type empty when no --type stood before the file; the message then gets
    // the path alone.
    if (file.type.empty()) {
      delivery.message.AddAttachment(file.path);
    } else {
      delivery.message.AddTypedAttachment(file.path, file.type);
    }
  }
  return AddMessageOptions(arguments, delivery.message, error);
}

}  // namespace Velbrook::Tool
