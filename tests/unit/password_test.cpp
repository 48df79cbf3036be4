/*
 * Checks which files ReadPasswordFile accepts by their mode, what error a refused one gives, and
 * that a pipe is read without regard to its mode.
 */
#include "tool/password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "temp_dir.h"

namespace {

using Velbrook::Tool::PasswordRead;
using Velbrook::Tool::ReadPasswordFile;

constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(5);

TEST(PasswordFile, OnlyAFileNoOneElseMayReadGivesItsPassword) {
  struct Case {
    mode_t mode;
    PasswordRead read;
    std::string password;
    std::string mode_text;  // in the error, where the file is refused
  };
  // Read permission decides, not write permission: 0620 lets the group write only and is taken,
  // while 0640 and 0604 each add one read bit and are refused.
  const Case cases[] = {
      {0600, PasswordRead::kTaken, "s3cret", ""}, {0400, PasswordRead::kTaken, "s3cret", ""},
      {0620, PasswordRead::kTaken, "s3cret", ""}, {0640, PasswordRead::kExposed, "", "0640"},
      {0604, PasswordRead::kExposed, "", "0604"}, {0644, PasswordRead::kExposed, "", "0644"},
      {0444, PasswordRead::kExposed, "", "0444"},
  };
  for (const Case& c : cases) {
    // The trace prints the mode in decimal, so 0640 shows as 416.
    SCOPED_TRACE(c.mode);
    VelbrookTest::TempDir dir;
    const std::string path = dir.File("password", "s3cret\n");
    // chmod is not subject to the umask, so the file has exactly the mode of the case.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::string password, error;
    EXPECT_EQ(ReadPasswordFile(path, kLimit, password, error), c.read);
    EXPECT_EQ(password, c.password);
    if (c.read == PasswordRead::kExposed) {
      EXPECT_EQ(error, path + ": its mode " + c.mode_text +
                           " lets others read the password; run 'chmod 600 " + path + "'");
    }
  }
}

TEST(PasswordFile, APipeIsReadWhateverItsMode) {
  VelbrookTest::TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Six bytes fit in the pipe's buffer, so the write returns before anyone reads.
  ASSERT_EQ(::write(ends[1], "piped\n", 6), 6);
  ::close(ends[1]);
  std::string password, error;
  EXPECT_EQ(ReadPasswordFile("/dev/fd/" + std::to_string(ends[0]), kLimit, password, error),
            PasswordRead::kTaken)
      << error;
  EXPECT_EQ(password, "piped");
  ::close(ends[0]);
  // No writer: the FIFO is read, not refused, and so times out.
  EXPECT_EQ(ReadPasswordFile(fifo, std::chrono::milliseconds(50), password, error),
            PasswordRead::kUnreadable);
  // The limit was 50 ms; the message gives it as 1 s.
  EXPECT_EQ(error, fifo + ": nothing to read within 1 s");
  ::unlink(fifo.c_str());
}

}  // namespace
