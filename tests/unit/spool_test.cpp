// A text spooled from a descriptor: the message composed from it is the one composed from
// the same text in memory, through a pipe or from a regular file read in place, its survey
// agrees however the bytes arrive, the file never shows in the file system, a file that
// changes before it is sent is not sent, and failures of the input and of the spool are told
// apart.
#include "message/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <list>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "composed.h"
#include "mail/smtp.h"
#include "message/sendmail_input.h"
#include "scripted_server.h"
#include "temp_dir.h"
#include "thrown_text.h"

namespace {

using Velbrook::EMail;
using Velbrook::SpooledText;
using Velbrook::TextSurvey;
using VelbrookTest::Compose;
using VelbrookTest::kIdentity;
using VelbrookTest::kNothingThrown;
using VelbrookTest::RecordingSink;
using VelbrookTest::TempDir;
using VelbrookTest::ThrownText;
namespace MessageErrors = Velbrook::MessageErrors;

// The lines velbrook-send held in memory before it spooled: one per LF, a CR before the LF
// dropped.
std::list<std::string> LinesAsOnceRead(const std::string& input) {
  std::istringstream in(input);
  std::list<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Spools input as standard input gives it: through a pipe, in pieces, with no size known.
std::shared_ptr<const SpooledText> SpoolThroughPipe(const std::string& input) {
  std::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe");
  std::thread writer([&] {
    for (std::size_t written = 0; written < input.size();) {
      const ssize_t count = ::write(ends[1], input.data() + written, input.size() - written);
      if (count <= 0) break;
      written += static_cast<std::size_t>(count);
    }
    ::close(ends[1]);
  });
  std::string detail;
  std::shared_ptr<const SpooledText> text;
  const std::string thrown = ThrownText([&] { text = SpooledText::Spool(ends[0], detail); });
  writer.join();
  ::close(ends[0]);
  if (thrown != kNothingThrown) throw std::runtime_error(thrown + ": " + detail);
  return text;
}

// An open regular file holding skipped, then input, its offset where input begins, as
// standard input is after `< file` once something before has read what it skips.
int OpenText(TempDir& dir, const std::string& input, const std::string& skipped = "") {
  const int file = ::open(dir.File("text", skipped + input).c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0 || ::lseek(file, static_cast<off_t>(skipped.size()), SEEK_SET) < 0)
    throw std::runtime_error("open text");
  return file;
}

std::shared_ptr<const SpooledText> SpoolFromFile(const std::string& input,
                                                 const std::string& skipped = "") {
  TempDir dir;
  const int file = OpenText(dir, input, skipped);
  std::string detail;
  std::shared_ptr<const SpooledText> text;
  const std::string thrown = ThrownText([&] { text = SpooledText::Spool(file, detail); });
  const off_t offset = ::lseek(file, 0, SEEK_CUR);
  ::close(file);
  if (thrown != kNothingThrown) throw std::runtime_error(thrown + ": " + detail);
  // Read to its end, as a copy would leave it for whoever shares it.
  EXPECT_EQ(offset, static_cast<off_t>(skipped.size() + input.size()));
  return text;
}

void ExpectSameMessage(const std::string& input, const std::string& charset = "") {
  EMail inMemory("a@x", "b@y", "s", LinesAsOnceRead(input));
  inMemory.charset = charset;
  const std::vector<std::string> expected = Compose(inMemory);
  const std::pair<const char*, std::function<std::shared_ptr<const SpooledText>()>> ways[] = {
      {"through a pipe", [&] { return SpoolThroughPipe(input); }},
      {"from a file", [&] { return SpoolFromFile(input); }},
      {"from a file, after a line read before", [&] { return SpoolFromFile(input, "skip\n"); }},
  };
  for (const auto& [way, spool] : ways) {
    SCOPED_TRACE(way);
    EMail spooled("a@x", "b@y", "s");
    spooled.charset = charset;
    spooled.spooledText = spool();
    EXPECT_EQ(Compose(spooled), expected);
  }
}

struct Form {
  const char* name;
  std::string input;
};

const std::vector<Form>& Forms() {
  static const std::vector<Form> forms = {
      {"ASCII", "hello\nworld\n"},
      {"empty", ""},
      {"one empty line", "\n"},
      {"no final line end", "hello\nworld"},
      {"CR LF", "hello\r\nworld\r\n"},
      {"bare CR inside and at the end", "a\rb\nc\r\r\nd\r"},
      {"LF then CR", "a\n\r"},
      {"dots and spaces", ".\n..x\n trailing \t\n"},
      {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"},
      {"8-bit", "caf\xe9\n"},
      {"UTF-8 cut by a line end", "\xc3\n\xa9\n"},
      {"UTF-8 cut by a CR", "\xe2\x82\r\xac"},
      {"overlong form", "\xc0\xaf\n"},
      {"surrogate", "\xed\xa0\x80\n"},
      {"past U+10FFFF", "\xf4\x90\x80\x80\n"},
      {"NUL", std::string("a\0b\n", 4)},
      {"control characters", "\x01\x1b[0m\x7f\n"},
      {"line of 998", std::string(998, 'x') + "\n"},
      {"line of 999", std::string(999, 'x') + "\n"},
      {"long line, no end", std::string(5000, 'y')},
      {"long UTF-8 line", std::string(600, 'x') + "\xc3\xa9" + std::string(600, 'x') + "\n"},
  };
  return forms;
}

TEST(SpooledText, ComposesAsTheSameTextInMemory) {
  for (const Form& form : Forms()) {
    SCOPED_TRACE(form.name);
    ExpectSameMessage(form.input);
    ExpectSameMessage(form.input, "ISO-8859-1");
  }
}

// Random texts past several spool blocks, of the bytes that decide a text's form, so that
// lines, CR LF pairs and UTF-8 sequences fall across the blocks the spool is read in.
TEST(SpooledText, ComposesAsTheSameTextInMemoryAcrossBlocks) {
  static const char kBytes[] = "ab .\t\r\n\r\n\0\xc3\xa9\xe9\xe2\x82\xac";
  static const std::string kAlphabet(kBytes, sizeof kBytes - 1);
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string input(700 * 1024 + seed * 4099, 'x');
    // Sparse special bytes leave long plain runs, dense ones exercise every transition.
    const std::size_t every = seed % 2 == 0 ? 3 : 257;
    for (std::size_t i = 0; i < input.size(); i += 1 + random() % every)
      input[i] = kAlphabet[pick(random)];
    ExpectSameMessage(input);
  }
}

TEST(TextSurvey, AgreesHoweverTheBytesArrive) {
  for (const Form& form : Forms()) {
    SCOPED_TRACE(form.name);
    TextSurvey whole;
    whole.Feed(form.input);
    whole.Finish();
    for (std::size_t split = 0; split <= form.input.size(); ++split) {
      SCOPED_TRACE(split);
      TextSurvey pieces;
      pieces.Feed(std::string_view(form.input).substr(0, split));
      pieces.Feed(std::string_view(form.input).substr(split));
      pieces.Finish();
      EXPECT_EQ(pieces.Plain(), whole.Plain());
      EXPECT_EQ(pieces.Utf8(), whole.Utf8());
    }
    TextSurvey bytes;
    for (char c : form.input) bytes.Feed(std::string_view(&c, 1));
    bytes.Finish();
    EXPECT_EQ(bytes.Plain(), whole.Plain());
    EXPECT_EQ(bytes.Utf8(), whole.Utf8());
  }
}

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(directory.c_str());
  if (folder == nullptr) return {"(cannot open " + directory + ")"};
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(folder);
  return names;
}

std::set<std::string> OpenDescriptors() {
  std::vector<std::string> names = Entries("/proc/self/fd");
  return std::set<std::string>(names.begin(), names.end());
}

// Sets TMPDIR for one test, and puts back what it was.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& path) {
    if (const char* old = std::getenv("TMPDIR")) saved = old;
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  ~TemporaryDirectory() {
    if (saved.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", saved.c_str(), 1);
    }
  }

 private:
  std::string saved;
};

TEST(SpooledText, TheSpoolFileIsNeverSeenAndGoesWithTheLastCopy) {
  TempDir dir;
  const std::string folder = dir.Directory("spool");
  TemporaryDirectory tmp(folder);
  const std::set<std::string> before = OpenDescriptors();
  {
    EMail message("a@x", "b@y", "s");
    message.spooledText = SpoolThroughPipe("hello\n");
    EXPECT_EQ(Entries(folder), std::vector<std::string>{});
    const EMail copy = message;
    message.spooledText.reset();
    const std::vector<std::string> lines = Compose(copy);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "hello");
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// Where no spool file can be made, a regular file still goes: it is read where it is. A file
// whose length is not what it reads (as those of /proc) is copied all the same, since it may
// read otherwise the next time.
TEST(SpooledText, OnlyAFileThatReadsAsLongAsItIsGoesUncopied) {
  TempDir dir;
  TemporaryDirectory tmp(dir.Path("missing"));
  std::string detail;
  const int file = OpenText(dir, "hello\n");
  EXPECT_EQ(ThrownText([&] { SpooledText::Spool(file, detail); }), kNothingThrown) << detail;
  ::close(file);
  const int procfs = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(procfs, 0);
  EXPECT_EQ(ThrownText([&] { SpooledText::Spool(procfs, detail); }), MessageErrors::kSpooling);
  ::close(procfs);
}

// As an attachment that changes while it is sent: the message must not carry a text other
// than the one surveyed.
TEST(SpooledText, AFileThatChangesBeforeItIsSentIsNotSent) {
  const std::string text(600 * 1024, 'x');
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    const char* how;
  } cases[] = {
      {"shrunk", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 4000), 0); },
       "shrank"},
      {"grown",
       [](const std::string& path) {
         const int out = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(out, "more\n", 5), 5);
         ::close(out);
       },
       "grew"},
  };
  for (const Case& c : cases) {
    for (const std::string& skipped : {std::string(), std::string("skip\n")}) {
      SCOPED_TRACE(std::string(c.name) + (skipped.empty() ? "" : ", after a line read before"));
      TempDir dir;
      const int file = OpenText(dir, text, skipped);
      std::string detail;
      EMail message("a@x", "b@y", "s");
      message.spooledText = SpooledText::Spool(file, detail);
      ::close(file);
      c.change(dir.Path("text"));
      RecordingSink sink;
      EXPECT_EQ(ThrownText([&] { Velbrook::ComposeMessage(message, kIdentity, sink, detail); }),
                MessageErrors::kReading);
      EXPECT_EQ(detail, std::string("standard input: the file ") + c.how +
                            " while it was being sent (614400 bytes when it was first read)");
    }
  }
}

// Handed over, a message is not copied: while it is sent, its text has one holder besides the
// caller's, the message the session was given.
TEST(SpooledText, AMessageHandedToSendIsNotCopied) {
  using namespace VelbrookTest;
  for (const bool inAList : {false, true}) {
    SCOPED_TRACE(inAList ? "a list moved in" : "one message moved in");
    ScriptedServer server(Script({{kGreeting, kOk}, kTransaction, {kBye}}));
    Velbrook::SMTP smtp(server.Address(), "", "");
    EMail message("a@x", "b@y", "s");
    message.spooledText = SpoolThroughPipe("hello\n");
    const std::shared_ptr<const SpooledText> text = message.spooledText;
    long holders = 0;
    Velbrook::SessionOptions options = TestOptions();
    options.trace = [&](const std::string&) { holders = std::max(holders, text.use_count()); };
    smtp.SetOptions(options);
    if (inAList) {
      std::list<EMail> messages;
      messages.push_back(std::move(message));
      smtp.Send(std::move(messages));
    } else {
      smtp.Send(std::move(message));
    }
    EXPECT_EQ(holders, 2);
  }
}

TEST(SpooledText, FailuresOfTheInputAndOfTheSpoolAreToldApart) {
  TempDir dir;
  std::string detail;
  const int directory = ::open(dir.Directory("input").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  EXPECT_EQ(ThrownText([&] { SpooledText::Spool(directory, detail); }), MessageErrors::kReading);
  EXPECT_EQ(detail, "read: Is a directory");
  ::close(directory);

  // A closed input whose number the spool file would otherwise take.
  const int closed = ::dup(STDERR_FILENO);
  ::close(closed);
  EXPECT_EQ(ThrownText([&] { SpooledText::Spool(closed, detail); }), MessageErrors::kReading);
  EXPECT_EQ(detail, "read: Bad file descriptor");

  TemporaryDirectory tmp(dir.Path("missing"));
  const int input = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(input, 0);
  EXPECT_EQ(ThrownText([&] { SpooledText::Spool(input, detail); }), MessageErrors::kSpooling);
  EXPECT_EQ(detail, "cannot make a spool file: No such file or directory");
  ::close(input);
}

}  // namespace
