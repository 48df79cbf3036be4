// The header of a relayed message as the account's keys shape it: the From, Date and
// Message-ID that are added or not, Bcc kept, undisclosed recipients, a local From qualified,
// and the local names of -t recipients handed to the caller's hook.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "message/address.h"
#include "message/sendmail_input.h"
#include "thrown_text.h"

namespace {

using Velbrook::FromField;
using Velbrook::RelayedMessage;
using Velbrook::RelayOptions;
using Velbrook::SpoolMessage;
using VelbrookTest::kNothingThrown;
using VelbrookTest::ThrownText;
using Strings = std::vector<std::string>;

// An in-memory file gives SpoolMessage the real descriptors it reads and writes, with nothing to
// clean up on disk. The object owns its descriptor and closes it.
class Memory {
 public:
  explicit Memory(const std::string& bytes) : fd(::memfd_create("relay", MFD_CLOEXEC)) {
    // A short write counts as a failure too. Empty input passes, as 0 bytes written equal a size
    // of 0, and that is how the output files are made.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("memfd");
    ::lseek(fd, 0, SEEK_SET);
  }
  ~Memory() { ::close(fd); }
  // A copy would close the same descriptor a second time, possibly after its number had been given
  // to another file.
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  std::string Bytes() const {
    // Seeking to the end yields the size but also moves the offset, so this is called after
    // spooling is finished. pread then reads from 0 whatever the offset is.
    std::string bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    if (::pread(fd, bytes.data(), bytes.size(), 0) < 0) throw std::runtime_error("pread");
    return bytes;
  }
  const int fd;
};

// The lines of the spooled header, each Date and Message-ID value left out.
Strings HeaderOf(const std::string& input, const RelayOptions& options,
                 RelayedMessage* relayed = nullptr) {
  Memory in(input);
  Memory out("");
  std::string detail;
  const RelayedMessage result = SpoolMessage(in.fd, out.fd, options, detail);
  if (relayed) *relayed = result;
  const std::string bytes = out.Bytes();
  Strings lines;
  // The loop stops at the empty line that ends the header, where end equals start, so text of the
  // body can't be taken for a field. Without such a line it stops at the last line end.
  for (std::size_t start = 0, end;
       (end = bytes.find("\r\n", start)) != std::string::npos && end != start; start = end + 2) {
    const std::string line = bytes.substr(start, end - start);
    const bool generated = line.rfind("Date: ", 0) == 0 || line.rfind("Message-ID: ", 0) == 0;
    // "Date: " with its value becomes "Date:", which keeps the field's presence and place
    // comparable though its value changes from run to run.
    lines.push_back(generated ? line.substr(0, line.find(':') + 1) : line);
  }
  return lines;
}

// The sender is also the address that appears in a From field written by the relay, as the "From
// replaced" case shows.
RelayOptions Options() {
  RelayOptions options;
  options.sender = "me@example.org";
  options.messageIdDomain = "host.example.org";
  return options;
}

TEST(RelayHeaderOptions, EachKeyShapesTheHeader) {
  // The input ends its lines with a bare LF, while HeaderOf splits the output at CR LF, so the
  // conversion is checked along the way.
  const std::string input =
      "From: root (Cron Daemon)\nTo: a@example.org\nCc: b@example.org\nBcc: c@example.org\n"
      "Subject: s\n\nbody\n";
  // Having no From of its own, this input shows that kOff adds none.
  const std::string bare = "Subject: s\n\nbody\n";
  // Each case starts from new Options and changes just what it names, so no setting carries over
  // to the next one.
  auto with = [](auto change) {
    RelayOptions options = Options();
    change(options);
    return options;
  };
  // The order of the lines matters: fields of the input keep their places and added ones follow
  // them. With undisclosed recipients To and Cc both go and one substitute To is added; a replaced
  // From leaves its first place and comes last. The folded From comes back as one line, with the
  // domain put inside the brackets.
  const struct {
    const char* name;
    std::string input;
    RelayOptions options;
    Strings header;
  } cases[] = {
      {"as before",
       input,
       Options(),
       {"From: root (Cron Daemon)", "To: a@example.org", "Cc: b@example.org", "Subject: s",
        "Date:", "Message-ID:"}},
      {"Bcc kept",
       input,
       with([](RelayOptions& o) { o.removeBcc = false; }),
       {"From: root (Cron Daemon)", "To: a@example.org", "Cc: b@example.org", "Bcc: c@example.org",
        "Subject: s", "Date:", "Message-ID:"}},
      {"no Date, no Message-ID",
       input,
       with([](RelayOptions& o) { o.addDate = o.addMessageId = false; }),
       {"From: root (Cron Daemon)", "To: a@example.org", "Cc: b@example.org", "Subject: s"}},
      {"undisclosed recipients",
       input,
       with([](RelayOptions& o) { o.undisclosedRecipients = true; }),
       {"From: root (Cron Daemon)", "Subject: s", "To: undisclosed-recipients:;",
        "Date:", "Message-ID:"}},
      {"From replaced",
       input,
       with([](RelayOptions& o) { o.fromField = FromField::kOn; }),
       {"To: a@example.org", "Cc: b@example.org", "Subject: s",
        "Date:", "Message-ID:", "From: <me@example.org>"}},
      {"From never added",
       bare,
       with([](RelayOptions& o) { o.fromField = FromField::kOff; }),
       {"Subject: s", "Date:", "Message-ID:"}},
      {"a local From qualified",
       input,
       with([](RelayOptions& o) { o.localDomain = "host.example.org"; }),
       {"From: root@host.example.org (Cron Daemon)", "To: a@example.org", "Cc: b@example.org",
        "Subject: s", "Date:", "Message-ID:"}},
      {"a local From in brackets, folded",
       "From: Cron\n Daemon <root>\n\nbody\n",
       with([](RelayOptions& o) { o.localDomain = "host.example.org"; }),
       {"From: Cron Daemon <root@host.example.org>", "Date:", "Message-ID:"}},
      {"a full From left as it is",
       "From: Al <al@example.org>\n\nbody\n",
       with([](RelayOptions& o) { o.localDomain = "host.example.org"; }),
       {"From: Al <al@example.org>", "Date:", "Message-ID:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderOf(c.input, c.options), c.header);
  }
}

TEST(RelayHeaderOptions, RecipientFieldsPassTheHookWithT) {
  RelayOptions options = Options();
  options.recipientsFromHeader = true;
  Strings seen;
  options.headerRecipients = [&seen](const std::string& value, std::string& detail) {
    seen.push_back(value);
    if (value.find("nobody") != std::string::npos) {
      detail = "'nobody' is a local name";
      throw Velbrook::AddressErrors::kInvalidAddress;
    }
    return value.find('@') == std::string::npos ? std::string("admin@example.org") : value;
  };
  RelayedMessage relayed;
  const Strings header =
      HeaderOf("From: x@example.org\nTo: root\nCc: b@example.org\n\nbody\n", options, &relayed);
  // The From value isn't among those seen: just the recipient fields pass through the hook, in the
  // order of the header.
  EXPECT_EQ(seen, (Strings{" root", " b@example.org"}));
  EXPECT_EQ(relayed.headerRecipients, (Strings{"admin@example.org", "b@example.org"}));
  EXPECT_EQ(header[1], "To: root");  // the envelope changes, the header does not

  // An address error thrown by the hook must reach the caller as an invalid header, with the
  // field's name put before the hook's own detail.
  Memory in("To: nobody\n\nbody\n");
  Memory out("");
  std::string detail;
  EXPECT_EQ(ThrownText([&] { SpoolMessage(in.fd, out.fd, options, detail); }),
            Velbrook::MessageErrors::kInvalidHeader);
  EXPECT_EQ(detail, "To: 'nobody' is a local name");
}

}  // namespace
