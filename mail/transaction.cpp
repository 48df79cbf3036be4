// A mail transaction: MAIL FROM with the parameters the message needs, RCPT TO for each
// recipient and DATA, step by step or pipelined (RFC 2920), and the refusals of each.
#include <algorithm>
#include <string>
#include <vector>

#include "mail/dsn.h"
#include "mail/send_state.h"
#include "mail/smtp.h"
#include "mail/wire.h"

namespace Velbrook {

namespace {

// The addresses of group that no refusal since the first of refused[from...] names.
std::vector<std::string> AcceptedOf(const std::vector<std::string>& group,
                                    const std::vector<RefusedRecipient>& refused,
                                    std::size_t from) {
  std::vector<std::string> accepted;
  for (const std::string& address : group) {
    const bool isRefused =
        std::any_of(refused.begin() + static_cast<std::ptrdiff_t>(from), refused.end(),
                    [&](const RefusedRecipient& entry) { return entry.address == address; });
    if (!isRefused) accepted.push_back(address);
  }
  return accepted;
}

}  // namespace

// Where every recipient of a message is refused, the last refusal is the one reported.
void SMTP::RefuseEveryRecipient() {
  const RefusedRecipient& last = state.refused.back();
  state.lastReply = last.reply;
  Begin("RCPT TO:<" + last.address + ">");
  error.reply = last.reply;
  Abort(
      Ending::kQuit, SmtpErrors::kRecipientRejected,
      "every recipient was refused, the last: " + RefusalDetail("RCPT TO:<" + last.address + ">"));
}

// What MAIL FROM adds for the extensions the message needs; what the server cannot take is
// refused before MAIL, so that nothing of the message is written in vain.
std::string SMTP::MailParameters(const MessageNeeds& needs) {
  std::string parameters;
  if (needs.eightBit) {
    Check8BitMime();
    parameters += " BODY=8BITMIME";
  }
  if (!needs.utf8Reason.empty()) {
    CheckSmtpUtf8(needs.utf8Reason);
    parameters += " SMTPUTF8";
  }
  if (options.dsn.Wanted()) {
    CheckDsn();
    parameters += DsnMailParameters(options.dsn);
  }
  if (state.extensions.Offers("SIZE")) {
    const std::size_t size = needs.size();
    CheckSizeLimit(size);
    parameters += " SIZE=" + std::to_string(size);
  }
  return parameters;
}

// A refusal waits for the verdict on the message before it, whose end may still be unread.
void SMTP::CheckSmtpUtf8(const std::string& reason) {
  if (state.extensions.Offers("SMTPUTF8")) return;
  AwaitDataEnd();
  Begin("MAIL FROM");
  Abort(Ending::kQuit, SmtpErrors::kNoSmtpUtf8,
        reason + ": " +
            (!state.extensions.Extended() ? "the server was greeted with HELO"
                                          : "the EHLO reply does not list SMTPUTF8"));
}

// RFC 6152: 8-bit data goes only to a server that says it takes it.
void SMTP::Check8BitMime() {
  if (state.extensions.Offers("8BITMIME")) return;
  AwaitDataEnd();
  Begin("MAIL FROM");
  Abort(Ending::kQuit, SmtpErrors::kNo8BitMime,
        std::string("the message has bytes of 0x80 or above, and ") +
            (!state.extensions.Extended() ? "the server was greeted with HELO"
                                          : "the EHLO reply does not list 8BITMIME"));
}

// RFC 3461: the parameters go only to a server that says it takes them.
void SMTP::CheckDsn() {
  if (state.extensions.Offers("DSN")) return;
  AwaitDataEnd();
  Begin("MAIL FROM");
  Abort(Ending::kQuit, SmtpErrors::kNoDsn,
        !state.extensions.Extended() ? "the server was greeted with HELO"
                                     : "the " + HelloVerb() + " reply does not list DSN");
}

void SMTP::CheckSizeLimit(std::size_t size) {
  const std::size_t limit = state.extensions.SizeLimit();
  if (limit == 0 || size <= limit) return;
  AwaitDataEnd();
  Begin("MAIL FROM");
  Abort(Ending::kQuit, SmtpErrors::kMessageTooLarge,
        "the message has " + std::to_string(size) + " bytes, the server takes at most " +
            std::to_string(limit) + " (SIZE in its EHLO reply)");
}

// Returns whether the message went out, which it does not where every recipient is refused.
bool SMTP::SendTransaction(const std::string& sender, const std::vector<std::string>& group,
                           const std::string& parameters, const MessageWriter& write) {
  std::vector<Step> steps = EnvelopeSteps(sender, group, parameters);
  steps.push_back({"DATA", 354, 354, SmtpErrors::kDataRejected, ""});
  const std::size_t refusedBefore = state.refused.size();
  if (!(state.pipelining ? SendPipelined(steps) : SendStepByStep(steps))) return false;
  RefuseBytesBehindGoAhead();
  SendMessageData(write);
  state.dataEndCompletesMessage = false;
  if (Lmtp()) state.dataEndRecipients = AcceptedOf(group, state.refused, refusedBefore);
  // With pipelining the reply waits until the next transaction's commands have gone out with
  // the end of this one.
  if (!state.pipelining) AwaitDataEnd();
  return true;
}

// MAIL FROM and a RCPT TO for each of group, room left for what follows them.
std::vector<SMTP::Step> SMTP::EnvelopeSteps(const std::string& sender,
                                            const std::vector<std::string>& group,
                                            const std::string& parameters) const {
  std::vector<Step> steps;
  steps.reserve(group.size() + 2);
  steps.push_back(
      {"MAIL FROM:<" + sender + ">" + parameters, 250, 250, SmtpErrors::kSenderRejected, ""});
  const std::string recipientParameters = DsnRecipientParameters(options.dsn);
  for (const std::string& address : group)
    steps.push_back({"RCPT TO:<" + address + ">" + recipientParameters, 250, 251,
                     SmtpErrors::kRecipientRejected, address});
  return steps;
}

// Without a recipient DATA could only be refused: the transaction is reset instead.
bool SMTP::SendStepByStep(const std::vector<Step>& steps) {
  std::size_t accepted = 0;
  for (const Step& step : steps) {
    if (&step == &steps.back() && accepted == 0) {
      ResetTransaction();
      return false;
    }
    Command(step.command);
    Await(step.command, options.timeout);
    if (Accepts(step)) {
      if (!step.recipient.empty()) ++accepted;
    } else if (!TakeRefusedRecipient(step)) {
      Refuse(step.failure, step.command);
    }
  }
  return true;
}

bool SMTP::Accepts(const Step& step) const {
  return state.lastReply.code == step.code || state.lastReply.code == step.alternative;
}

// A recipient's refusal that the session may pass over, noted.
bool SMTP::TakeRefusedRecipient(const Step& step) {
  const int code = state.lastReply.code;
  if (!options.allowRefusedRecipients || step.recipient.empty() || code < 400 || code >= 600)
    return false;
  state.refused.push_back({step.recipient, state.lastReply});
  return true;
}

// RFC 2920: the commands go out in one write, behind the end of the previous message, and
// their replies are read in order. The first refusal not passed over is the one reported; the
// transaction is reset before anything else, except after a 354, where only closing the
// connection keeps the server from delivering. Returns false where every recipient was
// refused: DATA then is too, and the transaction is reset.
bool SMTP::SendPipelined(const std::vector<Step>& steps) {
  for (const Step& step : steps) Command(step.command);
  // After a refused message end the server may take a QUIT as the text of the next message.
  AwaitDataEnd(Ending::kClose);
  const Batch batch = ReadBatchReplies(steps);
  if (batch.refused == nullptr && batch.recipients > 0) return true;
  const bool awaitsData = state.lastReply.code == 354;
  if (!awaitsData) ResetTransaction();
  if (batch.recipients == 0 && (batch.refused == nullptr || batch.refused == &steps.back())) {
    if (!awaitsData) return false;
    state.lastReply = state.refused.back().reply;
    error.reply = state.lastReply;
    Abort(Ending::kClose, SmtpErrors::kRecipientRejected,
          "the server took DATA though it refused every recipient");
  }
  state.lastReply = batch.refusal;
  Refuse(batch.refused->failure, batch.refused->command,
         awaitsData ? Ending::kClose : Ending::kQuit);
}

SMTP::Batch SMTP::ReadBatchReplies(const std::vector<Step>& steps) {
  Batch batch;
  for (const Step& step : steps) {
    Await(step.command, options.timeout);
    if (batch.refused != nullptr) continue;
    if (Accepts(step)) {
      if (!step.recipient.empty()) ++batch.recipients;
    } else if (!TakeRefusedRecipient(step)) {
      batch.refused = &step;
      batch.refusal = state.lastReply;
    }
  }
  return batch;
}

void SMTP::ResetTransaction() {
  Command("RSET");
  Await("RSET", options.timeout);
}

}  // namespace Velbrook
