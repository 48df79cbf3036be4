// What one run sends and where, built from either form of the command line.
#pragma once

#include <string>
#include <vector>

#include "message/address.h"
#include "mail/email.h"
#include "mail/smtp.h"
#include "tool/arguments.h"
#include "tool/config.h"
#include "tool/delivery_log.h"

namespace Velbrook::Tool {

struct Delivery {
  Delivery() = default;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery();

  std::string server;
  std::string user;
  std::string password;  // wiped when the delivery ends
  SessionOptions options;
  EMail message{"", std::list<std::string>{}, ""};
  std::string shownSettings;  // for --show-config, instead of a message
  std::optional<DeliveryLog> log;  // the account's logfile and syslog
};

// Each returns kDelivered once delivery is filled in, else the exit status, with error set to
// the line to show (without the program's name).

// SERVER USER PASSWORD SENDER RECIPIENT SUBJECT [FILE]... (at least six arguments).
int FromArguments(Arguments& arguments, Delivery& delivery, std::string& error);

// --server, --user, --from, --to, --subject, --attach, and an account from the configuration.
int FromOptions(const Arguments& arguments, Delivery& delivery, std::string& error);

// The server, sender, login, password and session settings of an account, under those the
// command line gives.
int SessionFromAccount(const Arguments& arguments, const Account& account, Delivery& delivery,
                       std::string& error);

// Turns a port given as a service name ("host:smtp") into its number; a port that is past
// 65535, or a name no service has, is refused (kDataError).
int CheckPort(std::string& server, std::string& error);

// The parts both forms share.
std::chrono::milliseconds TimeLimit(double seconds);
// The password from --password-file or --password-fd, which never show it to other users.
int ReadPassword(const Arguments& arguments, std::string& password, std::string& error);
// The settings of the command line over those already in options.
void ApplyOptions(const Arguments& arguments, SessionOptions& options);
// The recipients, Reply-To, header lines, envelope sender, HTML and inline parts that either
// form adds to the message.
int AddMessageOptions(const Arguments& arguments, EMail& message, std::string& error);

// ParseAddressList of a list from the command line, which has no header line to fold: a CR or
// LF anywhere in it is refused, not taken as folding white space.
std::vector<Mailbox> ParseArgumentList(const std::string& list, std::string& detail);

// Whether the text comes from standard input: no --body, or "-", where a text is needed.
bool ReadsStandardInput(const Arguments& arguments, bool textRequired);
// The text from --body's file, else from standard input, as SpoolText holds it; none where
// there is HTML, no --body and no text required (the option form).
int SpoolBody(const Arguments& arguments, bool textRequired, EMail& message, std::string& error);

// The text from descriptor, held in an unlinked spool file so that memory stays flat
// whatever its size. Returns kDelivered, else the exit status with error set.
int SpoolText(int descriptor, EMail& message, std::string& error);

}  // namespace Velbrook::Tool
