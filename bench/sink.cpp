// velbrook-sink: an SMTP server on 127.0.0.1 that accepts every message and throws it away,
// fast enough that the sender it measures is always the slower side.
//
//   velbrook-sink [--log FILE] PORT      (PORT 0: any free port, printed on standard output)
//
// With --log, one line "message BYTES" is appended to FILE for every accepted message, so that
// a benchmark can check that a run delivered what it should.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr char kTerminator[] = "\r\n.\r\n";
constexpr std::size_t kTerminatorLength = 5;
constexpr std::size_t kMaxCommandLine = 64 * 1024;

std::FILE* logFile = nullptr;
std::mutex logMutex;

void LogMessage(std::size_t bytes) {
  if (logFile == nullptr) return;
  std::lock_guard<std::mutex> lock(logMutex);
  std::fprintf(logFile, "message %zu\n", bytes);
  std::fflush(logFile);
}

bool SendAll(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t count = ::send(descriptor, data, size, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

bool StartsWithWord(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((line[i] & ~0x20) != word[i]) return false;
  return line.size() == word.size() || line[word.size()] == ' ';
}

class Session {
 public:
  explicit Session(int descriptor) : descriptor(descriptor), buffer(new char[kBufferSize]) {}
  ~Session() {
    ::close(descriptor);
    delete[] buffer;
  }

  void Run() {
    replies = "220 velbrook-sink ready\r\n";
    for (;;) {
      if (!Process()) return;
      // Replies go out only when no complete input is left, so pipelined commands get
      // their replies in one write, in order.
      if (!replies.empty()) {
        if (!SendAll(descriptor, replies.data(), replies.size())) return;
        replies.clear();
      }
      if (!Fill()) return;
    }
  }

 private:
  enum class Mode { kCommand, kAuthPlain, kAuthLoginUser, kAuthLoginPassword, kData };

  // Reads more input after what is still unprocessed; false at the end of the connection.
  bool Fill() {
    if (start > 0) {
      std::memmove(buffer, buffer + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == kBufferSize) return false;  // a command line longer than the buffer
    for (;;) {
      ssize_t count = ::recv(descriptor, buffer + end, kBufferSize - end, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      end += static_cast<std::size_t>(count);
      return true;
    }
  }

  // Handles everything complete in [start, end); false once the session is over.
  bool Process() {
    while (start < end) {
      if (mode == Mode::kData) {
        if (!ScanData()) return true;
        continue;
      }
      const char* newline =
          static_cast<const char*>(std::memchr(buffer + start, '\n', end - start));
      if (newline == nullptr) {
        if (end - start > kMaxCommandLine) return false;
        return true;
      }
      std::size_t lineEnd = static_cast<std::size_t>(newline - buffer);
      std::string_view line(buffer + start, lineEnd - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = lineEnd + 1;
      if (!Answer(line)) return false;
    }
    return true;
  }

  // Discards message data up to the terminator; true when it was found.
  bool ScanData() {
    const std::size_t available = end - start;
    // A terminator split across reads starts in the kept tail and ends in the new bytes.
    char joined[2 * (kTerminatorLength - 1)];
    std::size_t head = std::min(available, kTerminatorLength - 1);
    std::memcpy(joined, tail, tailLength);
    std::memcpy(joined + tailLength, buffer + start, head);
    const void* found = memmem(joined, tailLength + head, kTerminator, kTerminatorLength);
    std::size_t consumed;
    if (found != nullptr) {
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - joined);
      consumed = at + kTerminatorLength - tailLength;
    } else {
      std::size_t at = FindTerminator(buffer + start, available);
      if (at == kNotFound) {
        KeepTail(available);
        dataBytes += available;
        start = end;
        return false;
      }
      consumed = at + kTerminatorLength;
    }
    // The CR LF before the dot ends the message's last line; ".\r\n" is not the message's.
    dataBytes = dataBytes + consumed - 3;
    start += consumed;
    mode = Mode::kCommand;
    LogMessage(dataBytes);
    replies += "250 2.0.0 accepted and discarded\r\n";
    return true;
  }

  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

  // The first "\r\n.\r\n" that lies wholly in data. Dots are rare in mail, and never in
  // Base64, so looking for them runs at memchr's speed where memmem would be several times
  // slower.
  static std::size_t FindTerminator(const char* data, std::size_t size) {
    std::size_t from = 2;
    while (from + 2 < size) {
      const char* dot = static_cast<const char*>(std::memchr(data + from, '.', size - 2 - from));
      if (dot == nullptr) return kNotFound;
      if (dot[-2] == '\r' && dot[-1] == '\n' && dot[1] == '\r' && dot[2] == '\n')
        return static_cast<std::size_t>(dot - data) - 2;
      from = static_cast<std::size_t>(dot - data) + 1;
    }
    return kNotFound;
  }

  void KeepTail(std::size_t available) {
    const char* data = buffer + start;
    if (available >= kTerminatorLength - 1) {
      tailLength = kTerminatorLength - 1;
      std::memcpy(tail, data + available - tailLength, tailLength);
      return;
    }
    std::size_t keep = std::min(tailLength, kTerminatorLength - 1 - available);
    std::memmove(tail, tail + tailLength - keep, keep);
    std::memcpy(tail + keep, data, available);
    tailLength = keep + available;
  }

  bool Answer(std::string_view line) {
    switch (mode) {
      case Mode::kAuthPlain:
      case Mode::kAuthLoginPassword:
        mode = Mode::kCommand;
        replies += "235 2.7.0 authenticated\r\n";
        return true;
      case Mode::kAuthLoginUser:
        mode = Mode::kAuthLoginPassword;
        replies += "334 UGFzc3dvcmQ6\r\n";
        return true;
      case Mode::kData:
      case Mode::kCommand:
        break;
    }
    if (StartsWithWord(line, "EHLO")) {
      replies +=
          "250-velbrook-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SIZE 0\r\n"
          "250 AUTH PLAIN LOGIN\r\n";
    } else if (StartsWithWord(line, "HELO")) {
      replies += "250 velbrook-sink\r\n";
    } else if (StartsWithWord(line, "MAIL") || StartsWithWord(line, "RCPT") ||
               StartsWithWord(line, "RSET") || StartsWithWord(line, "NOOP")) {
      replies += "250 2.0.0 ok\r\n";
    } else if (StartsWithWord(line, "DATA")) {
      replies += "354 end with <CRLF>.<CRLF>\r\n";
      mode = Mode::kData;
      // The DATA line's own CR LF counts, so that an empty message's "." ends it at once.
      std::memcpy(tail, "\r\n", 2);
      tailLength = 2;
      dataBytes = 0;
    } else if (StartsWithWord(line, "AUTH")) {
      std::string_view rest = line.substr(line.size() > 5 ? 5 : line.size());
      bool plain = StartsWithWord(rest, "PLAIN");
      bool login = StartsWithWord(rest, "LOGIN");
      bool initial = rest.find(' ') != std::string_view::npos;
      if (plain && initial) {
        replies += "235 2.7.0 authenticated\r\n";
      } else if (plain) {
        replies += "334 \r\n";
        mode = Mode::kAuthPlain;
      } else if (login && initial) {
        replies += "334 UGFzc3dvcmQ6\r\n";
        mode = Mode::kAuthLoginPassword;
      } else if (login) {
        replies += "334 VXNlcm5hbWU6\r\n";
        mode = Mode::kAuthLoginUser;
      } else {
        replies += "504 5.5.4 mechanism not offered\r\n";
      }
    } else if (StartsWithWord(line, "QUIT")) {
      replies += "221 2.0.0 bye\r\n";
      SendAll(descriptor, replies.data(), replies.size());
      replies.clear();
      return false;
    } else {
      replies += "502 5.5.2 command not recognized\r\n";
    }
    return true;
  }

  int descriptor;
  char* buffer;
  std::size_t start = 0;
  std::size_t end = 0;
  Mode mode = Mode::kCommand;
  std::string replies;
  char tail[kTerminatorLength - 1] = {};
  std::size_t tailLength = 0;
  std::size_t dataBytes = 0;
};

int Usage() {
  std::fprintf(stderr, "usage: velbrook-sink [--log FILE] PORT\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int argument = 1;
  if (argc > 2 && std::strcmp(argv[1], "--log") == 0) {
    logFile = std::fopen(argv[2], "a");
    if (logFile == nullptr) {
      std::perror(argv[2]);
      return 1;
    }
    argument = 3;
  }
  if (argc != argument + 1) return Usage();
  char* rest = nullptr;
  long port = std::strtol(argv[argument], &rest, 10);
  if (*rest != '\0' || port < 0 || port > 65535) return Usage();

  signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0) {
    std::perror("velbrook-sink: bind/listen");
    return 1;
  }
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("%u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      std::perror("velbrook-sink: accept");
      return 1;
    }
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread([connection] { Session(connection).Run(); }).detach();
  }
}
