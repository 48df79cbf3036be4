// What one SMTP session learns and does, beside its settings: for the session's own files.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "../message/dkim.h"
#include "extensions.h"
#include "reply.h"
#include "smtp.h"

namespace Velbrook {

// How long QUIT, or a last look for what the server said, may take once a session failed.
inline constexpr std::chrono::milliseconds kQuitAfterFailureLimit{2000};

struct SMTP::SendState {
  Reply lastReply;
  std::size_t delivered = 0;
  std::string helo;
  bool utf8Envelope = false;  // an address of some message needs SMTPUTF8, and so EHLO
  bool relaying = false;      // a finished message may need 8BITMIME or SMTPUTF8: EHLO
  Extensions extensions;      // what the server offers, learned anew after STARTTLS
  bool pipelining = false;
  DataPhase dataPhase = DataPhase::kNone;
  bool dataEndCompletesMessage = false;  // the end due is the last transaction of its message
  bool silenceSeen = false;  // nothing came behind the go-ahead, and nothing was written since
  // With LMTP, the recipients whose replies to the end are due, in order.
  std::vector<std::string> dataEndRecipients;
  bool secured = false;
  Reply dataEndReply;
  std::size_t messageBytes = 0;
  std::vector<RefusedRecipient> refused;
  ReplyParser parser;
  std::string inbox;  // received bytes not yet parsed
  // What went out from a composed copy, beside the outbox, for the trace.
  std::size_t replayedLines = 0;
  std::size_t replayedBytes = 0;
  std::vector<DkimSigner> signers;  // from the options' dkim, keys read for each Send
};

}  // namespace Velbrook
