// Runs a whole SMTP session against a loopback peer that answers from the fuzz input, and
// checks that the client succeeds, or counts a message as delivered, only where the peer's
// bytes were well-formed acceptances that the client waited for.
//
// Input: one byte of Shape bits, then the peer's answers separated by kSegmentEnd. The first
// answer is the greeting; each later one answers the next command line, or the end of message
// data after DATA. When the answers run out, or the client is silent for a while, the peer
// closes the connection.
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mail/smtp.h"
#include "tests/unit/loopback_peer.h"
#include "tests/unit/temp_dir.h"

namespace {

using Velbrook::EMail;

constexpr std::string_view kSegmentEnd{"\0\n", 2};

enum Shape : std::uint8_t {
  kExtendedHello = 1,
  kLogin = 2,  // implies EHLO
  kTwoMessages = 4,
  kBlindCopy = 8,  // on the first message
  kTwoRecipients = 16,
  kAttachment = 32,
  kSecondBlindOnly = 64,  // the second message has blind-copy recipients only
  kPatient = 128,         // the peer outwaits the client's time limit
};

// Short enough for many runs a second; a client that is slower only makes a run fail.
constexpr int kQuickPeerWaitMs = 25;
constexpr int kPatientPeerWaitMs = 1000;
constexpr std::chrono::milliseconds kClientTimeout{200};

const char kHeloName[] = "client.example";
const char kSender[] = "sender@example.org";
const char kUser[] = "user";
const char kPassword[] = "secret";
// Base64 of "\0user\0secret", "user" and "secret".
const char kPlainCredentials[] = "AHVzZXIAc2VjcmV0";
const char kEncodedUser[] = "dXNlcg==";
const char kEncodedPassword[] = "c2VjcmV0";

[[noreturn]] void Violation(const char* what, const std::string& detail) {
  std::fprintf(stderr, "session_fuzz: %s (%s)\n", what, detail.c_str());
  std::abort();
}

// ---- The peer

struct ClientLine {
  std::string text;
  std::size_t sentAtArrival;  // bytes the peer had written when the line (or its message) came
  std::size_t sentBeforeAnswer;
};

struct Transcript {
  std::string sent;                      // every byte the peer wrote
  std::vector<std::size_t> segmentEnds;  // offset in sent after each answer
  std::vector<ClientLine> commands;      // command lines, and "." for each end of message data
};

class Peer {
 public:
  Peer(const VelbrookTest::Listener& listener, std::vector<std::string_view> answers, int waitMs)
      : answers(std::move(answers)), waitMs(waitMs), thread([this, &listener] {
          int fd = listener.Accept();
          if (fd < 0) return;
          // Answers go out at once, not held back for the client's acknowledgement.
          int on = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          Converse(fd);
          ::close(fd);
        }) {}
  ~Peer() { Finish(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const Transcript& Finish() {
    if (thread.joinable()) thread.join();
    return transcript;
  }

 private:
  // Half-closes and reads on, so that the client sees the end of the stream, not a reset.
  void Converse(int fd) {
    if (Answer(fd)) Listen(fd);
    ::shutdown(fd, SHUT_WR);
    char chunk[4096];
    while (Readable(fd) && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
  }

  bool Readable(int fd) const {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, waitMs) > 0;
  }

  void Listen(int fd) {
    std::string pending;
    char chunk[4096];
    while (Readable(fd)) {
      ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
      if (count <= 0) return;
      const std::size_t sentAtArrival = transcript.sent.size();
      pending.append(chunk, static_cast<std::size_t>(count));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!TakeLine(fd, line, sentAtArrival)) return;
      }
    }
  }

  // Message lines get no answer. The message text never holds a line "QUIT" or "RSET", so
  // either one ends data the client never sent, after a refused DATA.
  bool TakeLine(int fd, const std::string& line, std::size_t sentAtArrival) {
    if (inData && line != "." && line != "QUIT" && line != "RSET") {
      if (!messageStarted) messageArrival = sentAtArrival;
      messageStarted = true;
      return true;
    }
    const bool ending = inData && line == ".";
    inData = !inData && line == "DATA";
    messageStarted = false;
    transcript.commands.push_back({line,
                                   ending ? std::min(messageArrival, sentAtArrival) : sentAtArrival,
                                   transcript.sent.size()});
    messageArrival = static_cast<std::size_t>(-1);
    return Answer(fd);
  }

  bool Answer(int fd) {
    if (next == answers.size()) return false;
    std::string_view bytes = answers[next++];
    while (!bytes.empty()) {
      ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (count <= 0) return false;
      transcript.sent.append(bytes.data(), static_cast<std::size_t>(count));
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    transcript.segmentEnds.push_back(transcript.sent.size());
    return true;
  }

  std::vector<std::string_view> answers;
  std::size_t next = 0;
  const int waitMs;
  bool inData = false;
  bool messageStarted = false;
  std::size_t messageArrival = static_cast<std::size_t>(-1);
  Transcript transcript;
  std::thread thread;
};

std::vector<std::string_view> SplitAnswers(std::string_view input) {
  std::vector<std::string_view> answers;
  for (;;) {
    std::size_t end = input.find(kSegmentEnd);
    answers.push_back(input.substr(0, end));
    if (end == std::string_view::npos) return answers;
    input.remove_prefix(end + kSegmentEnd.size());
  }
}

// ---- An independent reading of the peer's bytes (RFC 5321 section 4.2, leniently)

struct ServerReply {
  int code = 0;
  std::vector<std::string_view> lines;
  std::size_t end = 0;  // offset just behind its last line
};

struct ReplyStream {
  std::vector<ServerReply> replies;
  bool malformed = false;  // reading stopped at a line that is no reply line
};

// The line's code, or 0 where it starts with none.
int ReplyCode(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.size() < 3 || line[0] < '2' || line[0] > '5' || !digit(line[1]) || !digit(line[2]))
    return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// "ddd", "ddd text" or "ddd-text", with CR LF or LF; the text may hold any byte but LF.
ReplyStream ReadReplies(std::string_view bytes) {
  ReplyStream stream;
  ServerReply pending;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    std::string_view line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const int code = ReplyCode(line);
    const bool separated =
        line.size() == 3 || (line.size() > 3 && (line[3] == ' ' || line[3] == '-'));
    if (code == 0 || !separated || (!pending.lines.empty() && code != pending.code)) {
      stream.malformed = true;
      return stream;
    }
    pending.code = code;
    pending.lines.push_back(line.substr(line.size() > 3 ? 4 : 3));
    if (line.size() > 3 && line[3] == '-') continue;
    pending.end = end + 1;
    stream.replies.push_back(std::move(pending));
    pending = ServerReply{};
  }
  return stream;
}

// ---- What the client has to send, and the replies that accept it

struct Step {
  std::string command;
  int code;
  int alternative;
  bool completesMessage;
};

void AddTransaction(const std::list<std::string>& group, bool completesMessage,
                    std::vector<Step>& steps) {
  steps.push_back({std::string("MAIL FROM:<") + kSender + ">", 250, 250, false});
  for (const std::string& address : group)
    steps.push_back({"RCPT TO:<" + address + ">", 250, 251, false});
  steps.push_back({"DATA", 354, 354, false});
  steps.push_back({".", 250, 250, completesMessage});
}

// The recipients in the message's header go in one transaction, and each blind copy in one of
// its own, so that no server learns of them from another's RCPT.
void AddMessage(const EMail& message, std::vector<Step>& steps) {
  std::size_t left = message.blindCopyRecipients.size() + (message.recipients.empty() ? 0 : 1);
  if (!message.recipients.empty()) AddTransaction(message.recipients, --left == 0, steps);
  for (const std::string& address : message.blindCopyRecipients)
    AddTransaction({address}, --left == 0, steps);
}

// Either login the client may choose, as the one it began with.
void AddLogin(const Transcript& transcript, std::vector<Step>& steps) {
  const bool login = transcript.commands.size() > 1 && transcript.commands[1].text == "AUTH LOGIN";
  if (login) {
    steps.push_back({"AUTH LOGIN", 334, 334, false});
    steps.push_back({kEncodedUser, 334, 334, false});
    steps.push_back({kEncodedPassword, 235, 235, false});
  } else {
    steps.push_back({"AUTH PLAIN", 334, 334, false});
    steps.push_back({kPlainCredentials, 235, 235, false});
  }
}

std::vector<Step> ExpectedSteps(std::uint8_t shape, const std::list<EMail>& messages,
                                const Transcript& transcript) {
  const bool extended = (shape & (kExtendedHello | kLogin)) != 0;
  std::vector<Step> steps{{std::string(extended ? "EHLO " : "HELO ") + kHeloName, 250, 250, false}};
  if (shape & kLogin) AddLogin(transcript, steps);
  for (const EMail& message : messages) AddMessage(message, steps);
  return steps;
}

// ---- Judging a session

// True when the answer that completed a 354 carried more behind it: bytes the client had in
// hand before it sent the message, which it may not take for the verdict on it.
bool BytesBehindGoAhead(const Transcript& transcript, const ServerReply& goAhead) {
  for (std::size_t end : transcript.segmentEnds)
    if (end >= goAhead.end) return end > goAhead.end;
  return false;
}

struct Verdict {
  std::size_t steps = 0;     // steps sent as expected and accepted, in order from the first
  std::size_t messages = 0;  // messages all of whose transactions are among them
  std::string stop;          // why the steps end there, for reading a crash
};

// Only bytes the peer wrote before it answered QUIT count.
std::size_t BytesBeforeQuit(const Transcript& transcript) {
  for (const ClientLine& line : transcript.commands)
    if (line.text == "QUIT") return line.sentBeforeAnswer;
  return transcript.sent.size();
}

// A MAIL command without the ESMTP parameters the client may add after EHLO (RFC 1870's SIZE,
// RFC 6531's SMTPUTF8, RFC 6152's BODY); any other text as it is.
std::string WithoutMailParameters(const std::string& command) {
  if (command.compare(0, 11, "MAIL FROM:<") != 0) return command;
  const std::size_t end = command.find('>');
  if (end == std::string::npos) return command;
  std::size_t at = end + 1;
  while (at < command.size()) {
    const std::size_t next = std::min(command.find(' ', at + 1), command.size());
    const std::string parameter = command.substr(at, next - at);
    const bool size = parameter.compare(0, 6, " SIZE=") == 0 && parameter.size() > 6 &&
                      parameter.find_first_not_of("0123456789", 6) == std::string::npos;
    if (!size && parameter != " SMTPUTF8" && parameter != " BODY=8BITMIME") return command;
    at = next;
  }
  return command.substr(0, end + 1);
}

// Why the client's line i and the reply to it are not step, accepted; null where they are.
const char* Shortfall(const Step& step, std::size_t i, const Transcript& transcript,
                      const std::vector<ServerReply>& replies, std::size_t cut) {
  if (i >= transcript.commands.size() ||
      WithoutMailParameters(transcript.commands[i].text) != step.command)
    return "the client sent something else";
  if (i + 1 >= replies.size() || replies[i + 1].end > cut) return "no complete well-formed reply";
  const int code = replies[i + 1].code;
  if (code != step.code && code != step.alternative) return "the reply does not accept it";
  if (step.command == "." && BytesBehindGoAhead(transcript, replies[i]))
    return "its reply came with the 354, before the message";
  return nullptr;
}

Verdict Accepted(const std::vector<Step>& steps, const Transcript& transcript,
                 const ReplyStream& stream) {
  const std::size_t cut = BytesBeforeQuit(transcript);
  const std::vector<ServerReply>& replies = stream.replies;
  Verdict verdict;
  if (replies.empty() || replies[0].code != 220 || replies[0].end > cut) {
    verdict.stop = "no well-formed 220 greeting";
    return verdict;
  }
  for (const Step& step : steps) {
    if (const char* shortfall = Shortfall(step, verdict.steps, transcript, replies, cut)) {
      verdict.stop =
          "step " + std::to_string(verdict.steps) + ", " + step.command + ": " + shortfall;
      return verdict;
    }
    ++verdict.steps;
    if (step.completesMessage) ++verdict.messages;
  }
  verdict.stop = "every step accepted";
  return verdict;
}

// Leniently: a line that starts with the keyword after any white space.
bool OffersPipelining(const ServerReply& ehlo) {
  for (std::string_view line : ehlo.lines) {
    line.remove_prefix(std::min(line.find_first_not_of(" \t\r\v\f"), line.size()));
    std::string word(line.substr(0, 10));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word == "PIPELINING") return true;
  }
  return false;
}

// RFC 2920: only behind these may the next command go out before their reply is in.
bool Pipelinable(const std::string& command) {
  return command.compare(0, 10, "MAIL FROM:") == 0 || command.compare(0, 8, "RCPT TO:") == 0 ||
         command == "RSET" || command == ".";
}

// Every command, and every message, waits for the reply before it unless pipelining allows
// otherwise; where a reply is missing altogether, the client went on without one.
void CheckWaited(const Transcript& transcript, const ReplyStream& stream) {
  const std::vector<ClientLine>& commands = transcript.commands;
  const std::vector<ServerReply>& replies = stream.replies;
  const bool pipelining = !commands.empty() && commands[0].text.compare(0, 5, "EHLO ") == 0 &&
                          replies.size() > 1 && OffersPipelining(replies[1]);
  for (std::size_t c = 0; c < commands.size(); ++c) {
    if (pipelining && c > 0 && Pipelinable(commands[c - 1].text)) continue;
    const std::string where = "line " + std::to_string(c) + ", " + commands[c].text;
    if (c >= replies.size()) {
      if (!stream.malformed) Violation("a command went out without the reply before it", where);
      return;
    }
    if (replies[c].end > commands[c].sentAtArrival)
      Violation("a command went out before the whole reply before it", where);
  }
}

void Judge(std::uint8_t shape, const std::list<EMail>& messages, const Transcript& transcript,
           bool succeeded, std::size_t delivered) {
  const ReplyStream stream = ReadReplies(transcript.sent);
  CheckWaited(transcript, stream);
  const std::vector<Step> steps = ExpectedSteps(shape, messages, transcript);
  const Verdict verdict = Accepted(steps, transcript, stream);
  const std::string counts = std::to_string(delivered) + " delivered, " +
                             std::to_string(verdict.messages) + " accepted; " + verdict.stop;
  if (delivered > verdict.messages) Violation("a message counted as delivered unaccepted", counts);
  if (!succeeded) return;
  if (verdict.steps != steps.size()) Violation("success without every step accepted", counts);
  if (transcript.commands.size() > steps.size() && transcript.commands[steps.size()].text != "QUIT")
    Violation("success with more commands than the messages need",
              transcript.commands[steps.size()].text);
  if (delivered != messages.size()) Violation("success without every message delivered", counts);
}

// ---- The session

struct Fixture {
  VelbrookTest::Listener listener;
  VelbrookTest::TempDir directory;
  std::string attachment = directory.File("notes.txt", "Attached text.\n");
};

std::list<EMail> Messages(std::uint8_t shape, const std::string& attachment) {
  const std::list<std::string> text{"A line of text.", ".A line that starts with a dot", ""};
  std::list<std::string> to{"first@example.org"};
  if (shape & kTwoRecipients) to.push_back("second@example.org");
  std::list<EMail> messages{EMail(kSender, to, "Fuzzed session", text)};
  if (shape & kBlindCopy) messages.back().AddBlindCopyRecipient("hidden@example.org");
  if (shape & kAttachment) messages.back().AddAttachment(attachment);
  if (!(shape & kTwoMessages)) return messages;
  if (shape & kSecondBlindOnly) {
    messages.emplace_back(kSender, std::list<std::string>{}, "Second", text);
    messages.back().AddBlindCopyRecipient("one@example.net");
    messages.back().AddBlindCopyRecipient("two@example.net");
  } else {
    messages.emplace_back(kSender, "other@example.net", "Second", text);
  }
  return messages;
}

Velbrook::SessionOptions Options(std::uint8_t shape) {
  Velbrook::SessionOptions options;
  options.timeout = kClientTimeout;
  options.dataEndTimeout = kClientTimeout;
  options.heloName = kHeloName;
  options.extendedHello = (shape & kExtendedHello) != 0;
  options.tls = Velbrook::TlsMode::kOff;
  // For reading what a crashing input does: VELBROOK_FUZZ_TRACE=1 session_fuzz INPUT
  if (std::getenv("VELBROOK_FUZZ_TRACE") != nullptr)
    options.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Fixture fixture;
  const std::uint8_t shape = data[0];
  const std::list<EMail> messages = Messages(shape, fixture.attachment);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  Peer peer(fixture.listener, SplitAnswers(rest),
            (shape & kPatient) ? kPatientPeerWaitMs : kQuickPeerWaitMs);
  const bool login = (shape & kLogin) != 0;
  Velbrook::SMTP client(fixture.listener.Address(), login ? kUser : "", login ? kPassword : "");
  client.SetOptions(Options(shape));
  bool succeeded = true;
  try {
    client.Send(messages);
  } catch (const char* text) {
    succeeded = false;
    if (text == nullptr || std::strncmp(text, "ERROR", 5) != 0)
      Violation("a failure without an error text", text == nullptr ? "null" : text);
    if (std::getenv("VELBROOK_FUZZ_TRACE") != nullptr)
      std::fprintf(stderr, "%s: %s\n", text, client.LastErrorDetail().c_str());
  }
  Judge(shape, messages, peer.Finish(), succeeded, client.Delivered());
  return 0;
}
