// velbrook-send-bcc: delivers one message with a random attachment to COUNT blind-copy
// recipients through the library, each in a transaction of its own, and prints how long it took.
//
//   velbrook-send-bcc SERVER:PORT COUNT [ATTACHMENT_BYTES]      (default 1048576)
//
// The attachment is written to an unlinked-on-exit file under $TMPDIR (else /tmp) first.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "mail/smtp.h"

namespace {

// A file of random bytes, removed with its owner.
class Attachment {
 public:
  explicit Attachment(long size) {
    const char* folder = std::getenv("TMPDIR");
    path = std::string(folder && *folder ? folder : "/tmp") + "/velbrook-bcc-XXXXXX";
    const int descriptor = mkstemp(&path[0]);
    if (descriptor < 0) return;
    std::mt19937 random(1);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    made = ::write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(descriptor);
  }
  ~Attachment() { ::unlink(path.c_str()); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  std::string path;
  bool made = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: velbrook-send-bcc SERVER:PORT COUNT [ATTACHMENT_BYTES]\n");
    return 1;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  const long size = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1L << 20;
  if (count <= 0 || size < 0) {
    std::fprintf(stderr,
                 "velbrook-send-bcc: COUNT must be positive, ATTACHMENT_BYTES not negative\n");
    return 1;
  }
  Attachment attachment(size);
  if (!attachment.made) {
    std::fprintf(stderr, "velbrook-send-bcc: cannot write %s\n", attachment.path.c_str());
    return 1;
  }
  Velbrook::EMail message("bench@example.org", std::list<std::string>{}, "blind copies",
                          "The attachment goes to every blind-copy recipient.");
  for (long i = 0; i < count; ++i)
    message.AddBlindCopyRecipient("bcc" + std::to_string(i) + "@example.org");
  message.AddAttachment(attachment.path);

  Velbrook::SMTP session(argv[1], "", "");
  const auto started = std::chrono::steady_clock::now();
  try {
    session.Send(std::move(message));
  } catch (const char* error) {
    std::fprintf(stderr, "velbrook-send-bcc: %s: %s\n", error, session.LastErrorDetail().c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%ld transactions of %ld attachment bytes in %.3f s\n", count, size, seconds);
  return 0;
}
