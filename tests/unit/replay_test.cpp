// A message composed once and sent again: the copy holds exactly what the wire got, every
// transaction of one Send carries the same bytes, an attachment read once is all the copies
// carry, and a closed connection during a copy costs no SIGPIPE.
#include "mail/replay.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "composed.h"
#include "mail/smtp.h"
#include "mail/wire.h"
#include "net/pipe_signal.h"
#include "scripted_server.h"
#include "temp_dir.h"
#include "thrown_text.h"

namespace {

using Velbrook::ComposedCopy;
using Velbrook::EMail;
using Velbrook::MessageSink;
using Velbrook::PipeSignalHeld;
using Velbrook::SMTP;
using Velbrook::WireBuffer;
using VelbrookTest::kBye;
using VelbrookTest::kGreeting;
using VelbrookTest::kIdentity;
using VelbrookTest::kNothingThrown;
using VelbrookTest::kOk;
using VelbrookTest::kTransaction;
using VelbrookTest::Script;
using VelbrookTest::ScriptedServer;
using VelbrookTest::TempDir;
using VelbrookTest::ThrownText;

// Checks that a message composed once can be sent again byte for byte. ComposedCopy is tried first
// by itself, recording while it feeds a sink and then replaying, and afterwards through
// SMTP::Send, where DataOfEach splits the server's record into transactions to compare. A missing
// TMPDIR and FileSizeLimit make the spool fail; they change settings of the whole process, which
// are put back. MessageWith supplies body lines that start with dots, and the last test covers
// PipeSignalHeld.
EMail MessageWith(const std::string& attachment) {
  EMail message("a@x", "b@y", "s", std::list<std::string>{".", "..lead", "text", ""});
  message.AddAttachment(attachment);
  return message;
}

// Every piece the copy is replayed in.
std::vector<std::string> Replayed(ComposedCopy& copy, std::size_t chunk) {
  std::vector<std::string> pieces;
  std::string detail;
  copy.Replay(
      chunk, [&](std::string_view bytes) { pieces.emplace_back(bytes); }, detail);
  return pieces;
}

TEST(ComposedCopy, ReplaysWhatTheWireWasGiven) {
  TempDir dir;
  const std::string path = dir.File("data", VelbrookTest::RandomBytes(300 * 1024 + 7, 3));
  const EMail message = MessageWith(path);
  std::string wire;
  WireBuffer buffer([&](std::string_view bytes) { wire += bytes; });
  ComposedCopy copy;
  std::string detail;
  // The sink given to the callback feeds the buffer and the copy alike, so one composing pass
  // fills both.
  copy.Record(buffer, [&](MessageSink& sink) {
    Velbrook::ComposeMessage(message, kIdentity, sink, detail);
  });
  // The buffer may still hold the last bytes; without this the wire could be shorter than the
  // copy.
  buffer.Flush();
  ASSERT_TRUE(copy.Recorded());
  EXPECT_EQ(copy.Bytes(), wire.size());
  EXPECT_EQ(copy.Lines(), buffer.LinesWritten());
  // Pieces much smaller than the message, of the wire buffer's own capacity, and of 16 MiB, more
  // than the whole message.
  for (std::size_t chunk : {std::size_t{1000}, WireBuffer::kCapacity, std::size_t{1} << 24}) {
    SCOPED_TRACE(chunk);
    std::string joined;
    for (const std::string& piece : Replayed(copy, chunk)) {
      EXPECT_LE(piece.size(), chunk);
      joined += piece;
    }
    EXPECT_TRUE(joined == wire) << "the copy differs from what the wire got";
  }
}

TEST(ComposedCopy, WithoutASpoolTheMessageStillGoesOut) {
  TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // Copied, since setenv may overwrite the text that getenv points to.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.Path("missing").c_str(), 1);
  VelbrookTest::RecordingSink wire;
  ComposedCopy copy;
  copy.Record(wire, [](MessageSink& sink) { sink.Line("only line"); });
  old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_FALSE(copy.Recorded());
  EXPECT_EQ(wire.lines, std::vector<std::string>{"only line"});
}

// While it lives, a write that would take any file past limit bytes fails with EFBIG, as on a
// full disk, instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // SIGXFSZ, whose default action ends the process, is ignored before the limit goes down, and the
  // destructor raises the limit before it restores the handler. The hard limit stays as it was,
  // because a process without privileges can't raise it again.
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &previous);
    previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lowered{limit, previous.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous{};
  void (*previousHandler)(int) = SIG_DFL;
};

// Less than either test needs: 4000 lines of 70 characters are 280000 bytes, and the other test
// attaches 700 KiB.
constexpr rlim_t kSpoolRoom = 64 * 1024;

TEST(ComposedCopy, ACopyWhoseSpoolFilledPartWayIsNotRecorded) {
  VelbrookTest::RecordingSink wire;
  ComposedCopy copy;
  {
    const FileSizeLimit limit(kSpoolRoom);
    copy.Record(wire, [](MessageSink& sink) {
      for (int i = 0; i < 4000; ++i) sink.Line(std::string(70, 'a' + i % 26));
    });
  }
  EXPECT_FALSE(copy.Recorded()) << "a copy the spool holds only part of";
  EXPECT_EQ(wire.lines.size(), 4000u) << "the wire gets the whole message all the same";
}

// The message data of each transaction, between the 354 and the final ".".
std::vector<std::string> DataOfEach(const std::string& written) {
  std::vector<std::string> data;
  // The search goes on from the end mark just found, so the word DATA inside a message starts no
  // new entry. For DATA, hi and "." at the start of the text, start is 6 and end is 8, and the
  // entry is hi with its CR LF.
  for (std::size_t start = 0; (start = written.find("DATA\r\n", start)) != std::string::npos;) {
    start += 6;
    const std::size_t end = written.find("\r\n.\r\n", start);
    if (end == std::string::npos) break;
    data.push_back(written.substr(start, end + 2 - start));
    start = end;
  }
  return data;
}

TEST(ComposedCopy, EveryTransactionOfASendCarriesTheSameBytes) {
  TempDir dir;
  const std::string content = VelbrookTest::RandomBytes(700 * 1024, 9);
  const std::string path = dir.File("data", content);
  struct Case {
    const char* name;
    std::list<std::string> to;
    std::size_t blind;
  };
  const Case cases[] = {{"named and blind", {"b@y"}, 3}, {"blind only", {}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EMail message("a@x", c.to, "s", std::list<std::string>{".", "..x", "end"});
    for (std::size_t i = 0; i < c.blind; ++i)
      message.AddBlindCopyRecipient("c" + std::to_string(i) + "@z");
    message.AddAttachment(path);
    std::vector<std::string> script{kGreeting, kOk};
    // The named recipients share one transaction and each blind one has its own: 3 + 1 = 4 in the
    // first case, 3 + 0 = 3 in the second.
    const std::size_t transactions = c.blind + (c.to.empty() ? 0 : 1);
    for (std::size_t i = 0; i < transactions; ++i)
      script.insert(script.end(), kTransaction.begin(), kTransaction.end());
    script.push_back(kBye);
    ScriptedServer server(script);
    SMTP smtp(server.Address(), "", "");
    smtp.SetOptions(VelbrookTest::TestOptions());
    ASSERT_EQ(ThrownText([&] { smtp.Send(message); }), kNothingThrown) << smtp.LastErrorDetail();
    const std::vector<std::string> data = DataOfEach(server.ReceivedOnFirst());
    ASSERT_EQ(data.size(), transactions);
    EXPECT_NE(data[0].find("\r\n..\r\n...x\r\n"), std::string::npos) << "dots are stuffed";
    // The address belongs in the envelope, which data leaves out; in the message it would show a
    // blind recipient to the others.
    EXPECT_EQ(data[0].find("c0@z"), std::string::npos);
    for (std::size_t i = 1; i < data.size(); ++i)
      EXPECT_TRUE(data[i] == data[0]) << "transaction " << i << " differs from the first";
  }
}

// A copy whose spool filled part-way never goes out: each further transaction composes the
// message anew, and carries all of it.
TEST(ComposedCopy, NoBlindCopyGetsACopyWhoseSpoolFilledPartWay) {
  TempDir dir;
  const std::string path = dir.File("data", VelbrookTest::RandomBytes(700 * 1024, 5));
  EMail message("a@x", "b@y", "s", "text");
  message.AddBlindCopyRecipient("c@z");
  message.AddBlindCopyRecipient("d@w");
  message.AddAttachment(path);
  const std::vector<std::string> script =
      Script({{kGreeting, kOk}, kTransaction, kTransaction, kTransaction, {kBye}});
  ScriptedServer server(script);
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(VelbrookTest::TestOptions());
  {
    // Covers the whole Send, since the spool fills during the first transaction and the later ones
    // must not replay the part it holds.
    const FileSizeLimit limit(kSpoolRoom);
    ASSERT_EQ(ThrownText([&] { smtp.Send(message); }), kNothingThrown) << smtp.LastErrorDetail();
  }
  const std::vector<std::string> data = DataOfEach(server.ReceivedOnFirst());
  ASSERT_EQ(data.size(), 3u);
  EXPECT_GT(data[0].size(), 900u * 1024) << "the first carries the whole attachment";
  // Composed anew and still equal: whatever is generated for the message has to stay the same
  // within one Send.
  for (std::size_t i = 1; i < data.size(); ++i)
    EXPECT_TRUE(data[i] == data[0]) << "transaction " << i << " differs from the first";
}

// The attachment is read once, by the first transaction; what becomes of the file after
// that reaches no copy.
TEST(ComposedCopy, AnAttachmentChangedAfterTheFirstTransactionCannotMatter) {
  TempDir dir;
  const std::string path = dir.File("data", VelbrookTest::RandomBytes(400 * 1024, 4));
  EMail message("a@x", "b@y", "s", "text");
  message.AddBlindCopyRecipient("c@z");
  message.AddAttachment(path);
  const std::vector<std::string> script =
      Script({{kGreeting, kOk}, kTransaction, kTransaction, {kBye}});
  ScriptedServer server(script);
  SMTP smtp(server.Address(), "", "");
  Velbrook::SessionOptions options = VelbrookTest::TestOptions();
  bool changed = false;
  int accepted = 0;
  // The fourth 250 is the verdict on the first transaction, read before the second begins.
  options.trace = [&](const std::string& line) {
    // The replies counted are those to EHLO, MAIL and RCPT and then the verdict, as DATA gets a
    // 354. The count is 4 just once, so the file is cut once.
    if (line.rfind("< 250", 0) == 0 && ++accepted == 4) changed = ::truncate(path.c_str(), 10) == 0;
  };
  smtp.SetOptions(options);
  ASSERT_EQ(ThrownText([&] { smtp.Send(message); }), kNothingThrown) << smtp.LastErrorDetail();
  // Had the file not been cut, equal data would prove nothing.
  EXPECT_TRUE(changed);
  const std::vector<std::string> data = DataOfEach(server.ReceivedOnFirst());
  ASSERT_EQ(data.size(), 2u);
  EXPECT_TRUE(data[1] == data[0]) << "the copy carries what the first transaction read";
}

// sendfile(2) raises SIGPIPE on a closed connection; a caller that never asked for it must not
// die of it, nor find it pending afterwards.
TEST(PipeSignalHeld, ASigpipeRaisedInsideIsDropped) {
  struct sigaction previous {};
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  // With the default action, a SIGPIPE that gets through ends the test process, so no handler set
  // elsewhere can hide it.
  sigaction(SIGPIPE, &fatal, &previous);
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ::close(ends[1]);
  {
    const PipeSignalHeld held;
    // The other end is closed, so the write fails with EPIPE and raises the signal while it is
    // held.
    EXPECT_EQ(::write(ends[0], "x", 1), -1);
  }
  sigset_t pending;
  sigpending(&pending);
  // Checked after held has gone out of scope: the signal must be gone by then, as unblocking it
  // while pending would deliver it.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_EQ(sigismember(&blocked, SIGPIPE), 0) << "the mask is put back";
  ::close(ends[0]);
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
