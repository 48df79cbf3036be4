/*
 * Covers a mail queue kept on disk, from its folders to the account settings that turn it on. An
 * entry is a folder holding a message file and an envelope file; the fixture's tests make entries
 * through QueueDirectory and then look at the folders directly, so that names, permissions and
 * leftovers are checked as well as the results returned. The envelope tests work on the text form
 * alone, without a disk. The remaining tests cover the wait between attempts and the reading of
 * the queue keys, one of them with HOME changed for its duration.
 */
#include "tool/queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tool/config.h"
#include "tool/queue_runner.h"
#include "tool/queue_settings.h"

namespace {

using namespace Velbrook;
using namespace Velbrook::Tool;
namespace fs = std::filesystem;

// A file that can't be opened yields an empty string, so a missing file shows up as a difference
// from the expected bytes.
std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Each test gets a fresh folder under /tmp, removed with all its contents afterwards, so entries
// of one test can't be seen by another.
class Queue : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/velbrook-queue-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    // Neither "spool" nor "queue" exists yet; a test that opens this path without creating it also
    // shows that Open makes both levels.
    path = (root / "spool" / "queue").string();
  }
  void TearDown() override { fs::remove_all(root); }

  // A message file as the spooler leaves it.
  Descriptor Message(const std::string& bytes) {
    const std::string file = (root / "message").string();
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before it is opened for reading.
    std::ofstream(file, std::ios::binary) << bytes;
    return Descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  }

  // The values are chosen to be hard to store as lines of text: a quoted address with a space and
  // backslashes, and an error that itself contains a line break. The size of 12 matches none of
  // the messages added here, so reading it back shows that it is stored as given and not measured.
  // The notification fields stay unset, as they have a test of their own.
  static QueuedEnvelope Envelope() {
    QueuedEnvelope envelope;
    envelope.account = "work";
    envelope.configFile = "/etc/velbrook.conf";
    envelope.sender = "alice@example.org";
    envelope.recipients = {"bob@example.test", "\"odd\\\\ one\"@example.test"};
    envelope.created = 1700000000;
    envelope.attempts = 2;
    envelope.nextAttempt = 1700000300;
    envelope.lastError = "ERROR server rejected message: 451 4.3.0 line one\r\nline two";
    envelope.size = 12;
    envelope.eightBit = true;
    return envelope;
  }

  fs::path root;
  std::string path;
};

// Comparing field by field names the one that differs, and a failure doesn't stop the others from
// being checked. A field added to the envelope needs a line here, or its loss in a round trip goes
// unnoticed.
void ExpectSame(const QueuedEnvelope& read, const QueuedEnvelope& written) {
  EXPECT_EQ(read.account, written.account);
  EXPECT_EQ(read.configFile, written.configFile);
  EXPECT_EQ(read.sender, written.sender);
  EXPECT_EQ(read.recipients, written.recipients);
  EXPECT_EQ(read.created, written.created);
  EXPECT_EQ(read.attempts, written.attempts);
  EXPECT_EQ(read.nextAttempt, written.nextAttempt);
  EXPECT_EQ(read.lastError, written.lastError);
  EXPECT_EQ(read.size, written.size);
  EXPECT_EQ(read.eightBit, written.eightBit);
  EXPECT_EQ(read.headerNeedsUtf8, written.headerNeedsUtf8);
  EXPECT_EQ(read.dsnNotify, written.dsnNotify);
  EXPECT_EQ(read.dsnReturn, written.dsnReturn);
  EXPECT_EQ(read.envelopeId, written.envelopeId);
}

TEST_F(Queue, AnEntryHoldsTheMessageAndItsEnvelope) {
  std::string error;
  std::optional<QueueDirectory> queue = QueueDirectory::Open(path, error);
  ASSERT_TRUE(queue) << error;
  Descriptor message = Message("Subject: x\r\n\r\nbody\r\n");
  ::lseek(message.Get(), 5, SEEK_SET);  // read from its start, wherever the offset is
  // The id goes in empty and comes back as the name of the entry's folder, which the lines below
  // use to find it.
  std::string id;
  ASSERT_EQ(queue->Add(Envelope(), message.Get(), id, error), QueueDirectory::Added::kAdded)
      << error;
  EXPECT_EQ(queue->Entries(), std::vector<std::string>{id});
  EXPECT_EQ(Contents(fs::path(path) / id / "message"), "Subject: x\r\n\r\nbody\r\n");
  QueuedEnvelope read;
  ASSERT_TRUE(queue->Read(id, read, error)) << error;
  ExpectSame(read, Envelope());
  // Folders must have mode 0700 and the files in them 0600, so that other users can neither list
  // nor read queued mail.
  for (const fs::path& made : {fs::path(path), fs::path(path) / id})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  for (const char* file : {"message", "envelope"}) {
    EXPECT_EQ(fs::status(fs::path(path) / id / file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
}

TEST_F(Queue, ANamedEntryIsMadeOnce) {
  std::string error;
  std::optional<QueueDirectory> queue = QueueDirectory::Open(path, error);
  ASSERT_TRUE(queue) << error;
  Descriptor message = Message("x\r\n");
  // With an id already set, Add uses it as the folder's name. A second Add with the same name must
  // report kTaken and leave the first entry alone.
  std::string id = "report";
  EXPECT_EQ(queue->Add(Envelope(), message.Get(), id, error), QueueDirectory::Added::kAdded);
  EXPECT_EQ(queue->Add(Envelope(), message.Get(), id, error), QueueDirectory::Added::kTaken);
  EXPECT_EQ(queue->Entries(), std::vector<std::string>{"report"});
  // The folder is counted directly because Entries passes over temporary folders and so wouldn't
  // show one left by the second Add.
  EXPECT_EQ(std::distance(fs::directory_iterator(path), fs::directory_iterator()), 1)
      << "no temporary folder is left";
}

TEST_F(Queue, RewrittenRemovedAndFailedEntries) {
  std::string error;
  std::optional<QueueDirectory> queue = QueueDirectory::Open(path, error);
  ASSERT_TRUE(queue) << error;
  Descriptor message = Message("x\r\n");
  std::string kept, gone, failed;
  // Going through pointers lets Add write each chosen id into its own variable. The three must
  // differ, or a later Add would not report kAdded.
  for (std::string* id : {&kept, &gone, &failed})
    ASSERT_EQ(queue->Add(Envelope(), message.Get(), *id, error), QueueDirectory::Added::kAdded);
  QueuedEnvelope changed = Envelope();
  changed.recipients = {"carol@example.test"};
  changed.attempts = 3;
  ASSERT_TRUE(queue->Rewrite(kept, changed, error)) << error;
  ASSERT_TRUE(queue->Remove(gone, error)) << error;
  ASSERT_TRUE(queue->MoveToFailed(failed, error)) << error;
  // The "failed" folder lies inside the queue folder itself, so this also checks that it isn't
  // taken for an entry.
  EXPECT_EQ(queue->Entries(), std::vector<std::string>{kept});
  QueuedEnvelope read;
  ASSERT_TRUE(queue->Read(kept, read, error)) << error;
  ExpectSame(read, changed);
  EXPECT_TRUE(fs::exists(fs::path(path) / "failed" / failed / "message"));
  EXPECT_FALSE(fs::exists(fs::path(path) / gone));
}

TEST_F(Queue, LeftoversOfAStoppedProgramAreNoEntries) {
  std::string error;
  std::optional<QueueDirectory> queue = QueueDirectory::Open(path, error);
  ASSERT_TRUE(queue) << error;
  // Two prefixes are told apart: ".tmp-" for an entry being made and ".gone-" for one being
  // removed. The first may still be in use by a running program, so its age decides; the second is
  // cleared away even when it is new.
  const fs::path half = fs::path(path) / ".tmp-abcdef";
  const fs::path fresh = fs::path(path) / ".tmp-123456";
  const fs::path removing = fs::path(path) / ".gone-00ff";
  for (const fs::path& folder : {half, fresh, removing}) {
    fs::create_directory(folder);
    std::ofstream(folder / "message") << "partial";
  }
  // Two hours back makes this folder old enough to be cleared, while fresh keeps the time of its
  // creation a moment ago.
  fs::last_write_time(half, fs::file_time_type::clock::now() - std::chrono::hours(2));
  // Checked before the clean-up, since a listing must not depend on RemoveLeftovers having run.
  EXPECT_TRUE(queue->Entries().empty());
  queue->RemoveLeftovers();
  EXPECT_FALSE(fs::exists(half));
  EXPECT_FALSE(fs::exists(removing));
  EXPECT_TRUE(fs::exists(fresh)) << "it may be an entry being made";
}

TEST_F(Queue, AFolderOthersCanEnterIsRefused) {
  fs::create_directories(path);
  // Owner rwx plus group r-x gives the 0750 named in the message. Setting it explicitly keeps the
  // umask from changing the result.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::string error;
  EXPECT_FALSE(QueueDirectory::Open(path, error));
  EXPECT_EQ(error,
            path + ": others may enter the queue folder (mode 0750); run 'chmod 700 " + path + "'");
}

TEST(QueueEnvelope, AKeyOfALaterVersionIsPassedOver) {
  std::string error;
  std::optional<QueuedEnvelope> read =
      ParseEnvelope("to a@b\ncreated 7\npriority high\nattempts 2\n", error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->recipients, std::vector<std::string>{"a@b"});
  // The keys on both sides of the unknown one must be read. The outer parentheses keep the macro
  // from splitting its arguments at the commas inside the pairs.
  EXPECT_EQ((std::pair{read->created, read->attempts}), (std::pair<std::int64_t, int>{7, 2}));
}

// A later try asks for the notifications the first did: -N off (empty) is kept as given, apart
// from an option not given, which leaves the account's setting.
TEST(QueueEnvelope, TheNotificationsAskedForAreKept) {
  QueuedEnvelope written;
  written.recipients = {"a@b"};
  written.created = 9;
  // The id with a space, a line break and a backslash has to be escaped in writing, as a raw line
  // break would end its line and start a false key. Because optionals are compared, an empty
  // notify that came back as not given would fail.
  const struct {
    std::optional<std::string> notify, ret, envelopeId;
  } cases[] = {
      {"SUCCESS,FAILURE", "HDRS", "id 42\nx\\y"},
      {"", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notify.value_or("(not given)"));
    written.dsnNotify = c.notify;
    written.dsnReturn = c.ret;
    written.envelopeId = c.envelopeId;
    std::string error;
    std::optional<QueuedEnvelope> read = ParseEnvelope(FormatEnvelope(written), error);
    ASSERT_TRUE(read) << error;
    ExpectSame(*read, written);
  }
}

TEST(QueueEnvelope, AnUnreadableEnvelopeSaysWhere) {
  // Lines are counted from 1. A line without a space is an error even though an unknown key with a
  // value is passed over. What is missing altogether belongs to no line, so it gets a message
  // about the whole envelope.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"to a@b\ncreated 1\nattempts many\n", "line 3 of the envelope is not understood"},
      {"to a@b\ncreated 1\nno-space\n", "line 3 of the envelope is not understood"},
      {"to a@b\ncreated soon\n", "line 2 of the envelope is not understood"},
      {"to a@b\n", "the envelope has no date or no recipient"},
      {"created 5\n", "the envelope has no date or no recipient"},
      {"", "the envelope has no date or no recipient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(ParseEnvelope(c.text, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(QueueRetry, BacksOffThenEveryTwoHours) {
  // The entry at attempts - 1 is the wait after that many attempts: 1 minute after the first, 60
  // after the fifth and 120 from the sixth on. The first five waits add up to 111 minutes.
  const long minutes[] = {1, 5, 15, 30, 60, 120, 120, 120};
  for (int attempts = 1; attempts <= 8; ++attempts) {
    SCOPED_TRACE(attempts);
    EXPECT_EQ(RetryDelay(attempts), std::chrono::minutes(minutes[attempts - 1]));
  }
}

TEST(QueueSettings, FromTheAccount) {
  // A bare "queue" means on, and without the key the queue is off. Folder and age are read even
  // then. An age without a unit is in seconds, so 90 stays 90, while 12h gives 12 * 3600 = 43200;
  // without the key it is five days.
  const struct {
    const char* text;
    bool on;
    const char* directory;
    long long maxAgeSeconds;
  } cases[] = {
      {"account default\nqueue on\nqueue_dir /q\n", true, "/q", 5 * 86400},
      {"account default\nqueue\nqueue_dir /q\nqueue_max_age 90\n", true, "/q", 90},
      {"account default\nqueue off\nqueue_dir /q\nqueue_max_age 12h\n", false, "/q", 43200},
      {"account default\nqueue_dir ~/mail/queue\nqueue_max_age 2d\n", false, "/home/u/mail/queue",
       2 * 86400},
  };
  const char* home = ::getenv("HOME");
  // The value is copied before HOME is changed, because setenv may make the pointer from getenv
  // invalid.
  const std::string saved = home ? home : "";
  ::setenv("HOME", "/home/u", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    std::optional<Account> account = ParseAccount(c.text, "cfg", "", error);
    ASSERT_TRUE(account) << error;
    std::optional<QueueSettings> settings = QueueSettingsOf(*account, error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->on, c.on);
    EXPECT_EQ(settings->directory, c.directory);
    EXPECT_EQ(settings->maxAge.count(), c.maxAgeSeconds);
  }
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(QueueSettings, UnfitValuesAreMistakesOfTheFile) {
  // Each text has its mistake in the second line, hence "cfg:2". For the age, zero, a space before
  // the unit, an unknown unit and a unit without a number are refused alike.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"account a\nqueue yes\n", "cfg:2: bad value 'yes' for queue: expected 'on' or 'off'"},
      {"account a\nqueue_dir\n",
       "cfg:2: bad value '' for queue_dir: expected a folder: /PATH or ~/PATH"},
      {"account a\nqueue_dir spool/q\n",
       "cfg:2: bad value 'spool/q' for queue_dir: expected a folder: /PATH or ~/PATH"},
      {"account a\nqueue_max_age 0\n",
       "cfg:2: bad value '0' for queue_max_age: expected a time such as 5d, 12h, 30m or 90s"},
      {"account a\nqueue_max_age 5 d\n",
       "cfg:2: bad value '5 d' for queue_max_age: expected a time such as 5d, 12h, 30m or 90s"},
      {"account a\nqueue_max_age 3w\n",
       "cfg:2: bad value '3w' for queue_max_age: expected a time such as 5d, 12h, 30m or 90s"},
      {"account a\nqueue_max_age d\n",
       "cfg:2: bad value 'd' for queue_max_age: expected a time such as 5d, 12h, 30m or 90s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    // The mistake must already be found while the account is parsed, before QueueSettingsOf is
    // asked for anything.
    EXPECT_FALSE(ParseAccount(c.text, "cfg", "a", error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
