/*
 * Turns a positional command line into a delivery and supplies the steps shared with the option
 * form: reading the password, overlaying session options, filling in the message, checking the
 * port and spooling the text. FromArguments settles the password first, then the options, then
 * builds the message, and stops at the first failure. Steps that can fail return kDelivered or an
 * exit status, with the line to show left in error. The library's parsers and readers report
 * failure by throwing a text constant, which is caught here and turned into such a status.
 * CheckPort and SpoolBody are not called by FromArguments, so its caller has to run them on the
 * result.
 */
#include "tool/delivery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <iostream>

#include "message/address.h"
#include "message/attachment.h"
#include "message/printable.h"
#include "message/sendmail_input.h"
#include "message/spool.h"
#include "tool/descriptor.h"
#include "tool/exit_status.h"
#include "tool/password.h"

namespace Velbrook::Tool {

namespace {

// Also the index of the first attachment, since files follow the six fixed arguments.
constexpr std::size_t kPositionalCount = 6;
constexpr std::size_t kPasswordPosition = 2;

// Without a limit on the command line, this is the timeout a fresh SessionOptions starts with, so
// reading a password is bounded too.
std::chrono::milliseconds TimeLimitOf(const Arguments& arguments) {
  return arguments.timeoutSeconds ? TimeLimit(*arguments.timeoutSeconds) : SessionOptions{}.timeout;
}

}  // namespace

// Rounds to whole milliseconds and never goes below one: 1.5 gives 1500 ms, while 0.0004 rounds to
// 0 and is raised to 1 ms, so a tiny limit does not become zero.
std::chrono::milliseconds TimeLimit(double seconds) {
  auto limit = std::chrono::milliseconds(std::llround(seconds * 1000));
  return std::max(limit, std::chrono::milliseconds(1));
}

// One of passwordFile and passwordDescriptor must be set, because the descriptor is dereferenced
// unchecked when there is no file. If both are set the file is read; FromArguments refuses that
// case beforehand.
int ReadPassword(const Arguments& arguments, std::string& password, std::string& error) {
  std::string reason;
  PasswordRead read =
      arguments.passwordFile
          ? ReadPasswordFile(*arguments.passwordFile, TimeLimitOf(arguments), password, reason)
          : ReadPasswordLine(*arguments.passwordDescriptor, TimeLimitOf(arguments), password,
                             reason);
  if (!arguments.passwordFile)
    reason = "descriptor " + std::to_string(*arguments.passwordDescriptor) + ": " + reason;
  switch (read) {
    case PasswordRead::kTaken:
      return kDelivered;
    case PasswordRead::kInvalid:
      error = "ERROR invalid password: " + reason;
      return kDataError;
    case PasswordRead::kExposed:
      error = "ERROR refusing a password file others can read: " + reason;
      return kConfig;
    // Leaves the switch for the shared ending below, which a value not listed here would reach as
    // well.
    case PasswordRead::kUnreadable:
      break;
  }
  error = "ERROR cannot read the password: " + reason;
  return kNoInput;
}

// Settings that were not given leave options as they are, so values already there, such as an
// account's, survive. allowRefusedRecipients is the exception: it is assigned every time and
// overwrites what options held.
void ApplyOptions(const Arguments& arguments, SessionOptions& options) {
  // One limit replaces both timeouts, including the separate one for the end of the message data.
  if (arguments.timeoutSeconds) options.timeout = options.dataEndTimeout = TimeLimitOf(arguments);
  if (arguments.helo) options.heloName = *arguments.helo;
  if (arguments.tls) options.tls = *arguments.tls;
  if (arguments.auth) options.login = *arguments.auth;
  if (arguments.addressFamily) options.addressFamily = *arguments.addressFamily;
  if (arguments.caFile) options.tlsSettings.caFile = *arguments.caFile;
  // Can only switch verification off; without the option, the earlier choice stands.
  if (arguments.insecure) options.tlsSettings.verify = false;
  options.allowRefusedRecipients = arguments.allowRefusedRecipients;
  if (arguments.verbose)
    options.trace = [](const std::string& line) { std::cerr << Printable(line) << '\n'; };
}

namespace {

// A list from the command line has no header line to fold: a CR or LF anywhere in it is
// refused, not taken as folding white space.
void RefuseLineBreak(const std::string& list, std::string& detail) {
  const std::size_t lineBreak = list.find_first_of("\r\n");
  if (lineBreak == std::string::npos) return;
  // Counts from one for the reader: in "a@b" followed by a newline, the offset is 3 and the
  // message says character 4.
  detail = "a line break at character " + std::to_string(lineBreak + 1);
  throw AddressErrors::kInvalidAddress;
}

// Each address of the lists an option was given, one mailbox an entry; where groups are
// kept, a group is one entry.
bool AddLists(const char* option, const std::vector<std::string>& lists,
              void (EMail::*add)(std::string), EMail& message, std::string& error,
              bool groups = false) {
  // Stops at the first bad list. Addresses added before it stay in the message, so after false the
  // message is not to be sent.
  for (const std::string& list : lists) {
    std::string detail;
    try {
      if (groups) {
        // ParseAddressItems does not go through ParseArgumentList, which makes this check for the
        // other branch, so it is made here.
        RefuseLineBreak(list, detail);
        for (const AddressItem& item : ParseAddressItems(list, detail))
          (message.*add)(FormatAddressItem(item));
        continue;
      }
      for (const Mailbox& mailbox : ParseArgumentList(list, detail))
        (message.*add)(FormatMailbox(mailbox));
    } catch (const char* text) {
      error = std::string(text) + ": " + option + " '" + Printable(list) + "': " + detail;
      return false;
    }
  }
  return true;
}

// The HTML, read whole; a file that is not a readable regular file is refused as an
// attachment would be.
int ReadHtml(const std::string& path, std::string& html, std::string& error) {
  std::string detail;
  try {
    AttachmentFile file(path, detail);
    html.resize(file.Size());
    // The second resize cuts the buffer to the count Read returns, so a file that yields less than
    // its stated size leaves no padding of zero bytes in the HTML.
    html.resize(file.Read(&html[0], html.size(), detail));
  } catch (const char*) {
    error = "ERROR cannot read the HTML file: " + detail;
    return kNoInput;
  }
  return kDelivered;
}

}  // namespace

int AddMessageOptions(const Arguments& arguments, EMail& message, std::string& error) {
  // The && chain ends at the first option that fails, which keeps error about that one. Groups are
  // kept for To and Cc only; Bcc and Reply-To are added mailbox by mailbox.
  const bool added =
      AddLists("--to", arguments.to, &EMail::AddRecipient, message, error, true) &&
      AddLists("--cc", arguments.cc, &EMail::AddCopyRecipient, message, error, true) &&
      AddLists("--bcc", arguments.bcc, &EMail::AddBlindCopyRecipient, message, error) &&
      AddLists("--reply-to", arguments.replyTo, &EMail::AddReplyTo, message, error);
  if (!added) return kDataError;
  for (const std::string& field : arguments.headers) message.AddHeader(field);
  if (arguments.charset) message.charset = *arguments.charset;
  if (arguments.envelopeFrom) message.envelopeFrom = *arguments.envelopeFrom;
  for (const FileArgument& part : arguments.inlineParts)
    message.AddInlinePart(part.path, "", part.type);
  return arguments.html ? ReadHtml(*arguments.html, message.html, error) : kDelivered;
}

Delivery::~Delivery() {
  // A plain memset just before destruction could be optimised away; explicit_bzero is not. It
  // covers the string's current length.
  explicit_bzero(&password[0], password.size());
}

int FromArguments(Arguments& arguments, Delivery& delivery, std::string& error) {
  const std::vector<std::string>& positional = arguments.positional;
  const bool passwordElsewhere = arguments.passwordFile || arguments.passwordDescriptor;
  // An empty password argument acts as the placeholder that --password-file and --password-fd
  // require, as the position itself cannot be left out.
  if (passwordElsewhere && (!positional[kPasswordPosition].empty() ||
                            (arguments.passwordFile && arguments.passwordDescriptor))) {
    error =
        "give the password one way only: as an argument, with --password-file or with "
        "--password-fd";
    return kUsage;
  }
  delivery.server = positional[0];
  delivery.user = positional[1];
  // Swapping hands the password over without making another string of it. positional refers to the
  // same vector, so its entry now holds what delivery had before.
  std::swap(delivery.password, arguments.positional[kPasswordPosition]);
  if (passwordElsewhere) {
    if (int status = ReadPassword(arguments, delivery.password, error); status != kDelivered)
      return status;
  }
  ApplyOptions(arguments, delivery.options);
  delivery.message = EMail(positional[3], positional[4], positional[5]);
  for (std::size_t i = kPositionalCount; i < positional.size(); ++i)
    delivery.message.AddAttachment(positional[i]);
  return AddMessageOptions(arguments, delivery.message, error);
}

namespace {

// "host:smtp" names its port as a service (/etc/services); the library takes only numbers.
bool ResolveServiceName(std::string& server, std::string& error) {
  // The last colon starts the port. With no colon, or nothing after it, server is left as it is.
  const std::size_t colon = server.rfind(':');
  if (colon == std::string::npos || colon + 1 == server.size()) return true;
  const std::string name = server.substr(colon + 1);
  if (name.find_first_not_of("0123456789") == std::string::npos) return true;
  // Keeps IPv6 text from being taken for a service: "fe80::ab" has an earlier colon, and "[::1]"
  // leaves "1]", whose bracket no service name here may contain.
  if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
          std::string::npos ||
      server.find(':') != colon)
    return true;  // no port at all: the whole text is the host, as it always was
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // An unknown service can come back as success with a null result, so both are tested.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    error = "ERROR invalid port: '" + Printable(server) + "': '" + Printable(name) +
            "' is neither a number nor a known service";
    return false;
  }
  // s_port is in network byte order, hence ntohs; where smtp is listed as 25, "host:smtp" becomes
  // "host:25".
  server =
      server.substr(0, colon + 1) + std::to_string(ntohs(static_cast<uint16_t>(found->s_port)));
  return true;
}

}  // namespace

// Socket takes the low 16 bits of any port, as library callers may rely on; from the command
// line a larger number is a mistake that would reach some other port.
int CheckPort(std::string& server, std::string& error) {
  // Names are resolved first so that the range check below sees a number.
  if (!ResolveServiceName(server, error)) return kDataError;
  // The split works on a copy, which keeps server whole for the caller and the message. Without
  // the check, "host:70000" would reach port 4464, which is 70000 - 65536.
  std::string host = server;
  int port = 0;
  if (!Socket::SplitPortSuffix(host, port) || port <= 0xffff) return kDelivered;
  error = "ERROR invalid port: '" + Printable(server) + "': the port must be 65535 or less";
  return kDataError;
}

std::vector<Mailbox> ParseArgumentList(const std::string& list, std::string& detail) {
  RefuseLineBreak(list, detail);
  return ParseAddressList(list, detail);
}

bool ReadsStandardInput(const Arguments& arguments, bool textRequired) {
  // HTML can stand alone, so standard input is left unread unless the caller insists on a text.
  if (!arguments.body) return !arguments.html || textRequired;
  return *arguments.body == "-";
}

int SpoolBody(const Arguments& arguments, bool textRequired, EMail& message, std::string& error) {
  if (ReadsStandardInput(arguments, textRequired))
    return SpoolText(STDIN_FILENO, message, error);
  // Reached only with HTML and no text required; the message is left without spooled text.
  if (!arguments.body) return kDelivered;
  // O_NOCTTY keeps a terminal named as the body from becoming the controlling one. The descriptor
  // stays open until SpoolText has returned.
  const Descriptor file(::open(arguments.body->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.Get() < 0) {
    error = "ERROR cannot read the body file: " + *arguments.body + ": " + strerror(errno);
    return kNoInput;
  }
  return SpoolText(file.Get(), message, error);
}

int SpoolText(int descriptor, EMail& message, std::string& error) {
  std::string detail;
  try {
    // The handler tells a failed read from other failures by comparing pointers, not characters,
    // so it depends on the constant kReading itself being thrown.
    message.spooledText = SpooledText::Spool(descriptor, detail);
  } catch (const char* text) {
    // A failed read says what it always did.
    error = text == MessageErrors::kReading ? "ERROR reading standard input"
                                            : std::string(text) + ": " + detail;
    return kIOError;
  }
  return kDelivered;
}

}  // namespace Velbrook::Tool
