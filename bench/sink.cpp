// velbrook-sink: an SMTP server on 127.0.0.1 that accepts every message and throws it away,
// fast enough that the sender it measures is always the slower side.
//
//   velbrook-sink [--log FILE] [--chunking] [--tls-cert CERT --tls-key KEY [--implicit-tls]] PORT
//
// PORT 0: any free port, printed on standard output. With --log, one line "message BYTES" is
// appended to FILE for every accepted message, so that a benchmark can check that a run
// delivered what it should. With a certificate the sink offers STARTTLS; with --implicit-tls
// every connection is TLS from its first byte. --chunking offers CHUNKING (RFC 3030) and takes
// BDAT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// Set once in main, before any connection.
std::unique_ptr<SSL_CTX, ContextFree> tlsContext;
bool implicitTls = false;
bool chunking = false;

// The connection, in the clear or, once Secure succeeded, over TLS.
class Link {
 public:
  explicit Link(int descriptor) : descriptor(descriptor) {}
  ~Link() {
    if (ssl) SSL_shutdown(ssl.get());
    ::close(descriptor);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool Secure() {
    ssl.reset(SSL_new(tlsContext.get()));
    return ssl && SSL_set_fd(ssl.get(), descriptor) == 1 && SSL_accept(ssl.get()) == 1;
  }
  bool IsSecure() const { return ssl != nullptr; }

  bool SendAll(const char* data, std::size_t size) {
    while (size > 0) {
      std::size_t count = 0;
      if (ssl) {
        if (SSL_write_ex(ssl.get(), data, size, &count) != 1) return false;
      } else if (!SendSome(data, size, count)) {
        return false;
      }
      data += count;
      size -= count;
    }
    return true;
  }

  // Reads what has arrived, at least one byte; 0 at the end of the connection. Over TLS it
  // goes on while whole records are already buffered, so that one call returns many.
  std::size_t Receive(char* buffer, std::size_t size) {
    if (!ssl) return ReceivePlainly(buffer, size);
    std::size_t total = 0;
    do {
      std::size_t count = 0;
      if (SSL_read_ex(ssl.get(), buffer + total, size - total, &count) != 1) break;
      total += count;
    } while (total < size && SSL_has_pending(ssl.get()));
    return total;
  }

 private:
  bool SendSome(const char* data, std::size_t size, std::size_t& count) {
    for (;;) {
      ssize_t sent = ::send(descriptor, data, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      count = sent > 0 ? static_cast<std::size_t>(sent) : 0;
      return sent > 0;
    }
  }

  std::size_t ReceivePlainly(char* buffer, std::size_t size) {
    for (;;) {
      ssize_t count = ::recv(descriptor, buffer, size, 0);
      if (count < 0 && errno == EINTR) continue;
      return count > 0 ? static_cast<std::size_t>(count) : 0;
    }
  }

  int descriptor;
  std::unique_ptr<SSL, SslFree> ssl;
};

bool StartsWithWord(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((line[i] & ~0x20) != word[i]) return false;
  return line.size() == word.size() || line[word.size()] == ' ';
}

class Session {
 public:
  explicit Session(int descriptor)
      : link(descriptor), buffer(std::make_unique<char[]>(kBufferSize)) {}

  void Run() {
    if (implicitTls && !link.Secure()) return;
    replies = "220 velbrook-sink ready\r\n";
    for (;;) {
      if (!Process()) return;
      // Replies go out only when no complete input is left, so pipelined commands get
      // their replies in one write, in order.
      if (!Flush()) return;
      if (startTls) {
        startTls = false;
        // What came before the handshake is not to be trusted, so it is dropped.
        start = end = 0;
        if (!link.Secure()) return;
      }
      if (!Fill()) return;
    }
  }

 private:
  enum class Mode { kCommand, kAuthPlain, kAuthLoginUser, kAuthLoginPassword, kData, kChunk };

  // Reads more input after what is still unprocessed; false at the end of the connection.
  bool Fill() {
    if (start > 0) {
      std::memmove(buffer.get(), buffer.get() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == kBufferSize) return false;  // a command line longer than the buffer
    std::size_t count = link.Receive(buffer.get() + end, kBufferSize - end);
    end += count;
    return count > 0;
  }

  bool Flush() {
    if (replies.empty()) return true;
    bool sent = link.SendAll(replies.data(), replies.size());
    replies.clear();
    return sent;
  }

  // Handles everything complete in [start, end); false once the session is over.
  bool Process() {
    while (start < end && !startTls) {
      if (mode == Mode::kData) {
        if (!ScanData()) return true;
        continue;
      }
      if (mode == Mode::kChunk) {
        TakeChunk();
        continue;
      }
      const char* newline =
          static_cast<const char*>(std::memchr(buffer.get() + start, '\n', end - start));
      if (newline == nullptr) {
        if (end - start > kMaxCommandLine) return false;
        return true;
      }
      std::size_t lineEnd = static_cast<std::size_t>(newline - buffer.get());
      std::string_view line(buffer.get() + start, lineEnd - start);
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
    std::memcpy(joined + tailLength, buffer.get() + start, head);
    const void* found = memmem(joined, tailLength + head, kTerminator, kTerminatorLength);
    std::size_t consumed;
    if (found != nullptr) {
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - joined);
      consumed = at + kTerminatorLength - tailLength;
    } else {
      std::size_t at = FindTerminator(buffer.get() + start, available);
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

  // Discards a BDAT chunk's bytes; its reply once all have come.
  void TakeChunk() {
    const std::size_t taken = std::min(chunkLeft, end - start);
    start += taken;
    chunkLeft -= taken;
    dataBytes += taken;
    if (chunkLeft > 0) return;
    mode = Mode::kCommand;
    if (lastChunk) LogMessage(dataBytes);
    replies += lastChunk ? "250 2.0.0 accepted and discarded\r\n" : "250 2.0.0 chunk taken\r\n";
    if (lastChunk) dataBytes = 0;
  }

  void StartChunk(std::string_view line) {
    std::string arguments(line.substr(std::min<std::size_t>(line.size(), 5)));
    char* rest = nullptr;
    chunkLeft = std::strtoull(arguments.c_str(), &rest, 10);
    lastChunk = std::string_view(rest).find("LAST") != std::string_view::npos;
    mode = Mode::kChunk;
    if (chunkLeft == 0) TakeChunk();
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
    const char* data = buffer.get() + start;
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
      case Mode::kChunk:
      case Mode::kCommand:
        break;
    }
    if (StartsWithWord(line, "EHLO")) {
      replies += "250-velbrook-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SIZE 0\r\n";
      if (tlsContext && !link.IsSecure()) replies += "250-STARTTLS\r\n";
      if (chunking) replies += "250-CHUNKING\r\n";
      replies += "250 AUTH PLAIN LOGIN\r\n";
    } else if (StartsWithWord(line, "HELO")) {
      replies += "250 velbrook-sink\r\n";
    } else if (StartsWithWord(line, "MAIL") || StartsWithWord(line, "RCPT") ||
               StartsWithWord(line, "RSET") || StartsWithWord(line, "NOOP")) {
      replies += "250 2.0.0 ok\r\n";
    } else if (StartsWithWord(line, "BDAT") && chunking) {
      StartChunk(line);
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
    } else if (StartsWithWord(line, "STARTTLS") && tlsContext && !link.IsSecure()) {
      replies += "220 2.0.0 ready to start TLS\r\n";
      startTls = true;
    } else if (StartsWithWord(line, "QUIT")) {
      replies += "221 2.0.0 bye\r\n";
      Flush();
      return false;
    } else {
      replies += "502 5.5.2 command not recognized\r\n";
    }
    return true;
  }

  Link link;
  std::unique_ptr<char[]> buffer;
  bool startTls = false;
  std::size_t start = 0;
  std::size_t end = 0;
  Mode mode = Mode::kCommand;
  std::string replies;
  char tail[kTerminatorLength - 1] = {};
  std::size_t tailLength = 0;
  std::size_t dataBytes = 0;
  std::size_t chunkLeft = 0;
  bool lastChunk = false;
};

int Usage() {
  std::fprintf(stderr,
               "usage: velbrook-sink [--log FILE] [--chunking] [--tls-cert CERT --tls-key KEY "
               "[--implicit-tls]] PORT\n");
  return 1;
}

// Whole records of up to this many bytes are read in one call, as a plain read would.
constexpr long kTlsReadBuffer = 1 << 20;

bool SetUpTls(const char* cert, const char* key) {
  tlsContext.reset(SSL_CTX_new(TLS_server_method()));
  if (!tlsContext || SSL_CTX_use_certificate_chain_file(tlsContext.get(), cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(tlsContext.get(), key, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(tlsContext.get()) != 1) {
    ERR_print_errors_fp(stderr);
    return false;
  }
  SSL_CTX_set_read_ahead(tlsContext.get(), 1);
  SSL_CTX_set_default_read_buffer_len(tlsContext.get(), kTlsReadBuffer);
  return true;
}

struct Arguments {
  const char* log = nullptr;
  const char* cert = nullptr;
  const char* key = nullptr;
  const char* port = nullptr;
};

bool Parse(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    bool valued = i + 1 < argc;
    if (std::strcmp(option, "--log") == 0 && valued) {
      arguments.log = argv[++i];
    } else if (std::strcmp(option, "--tls-cert") == 0 && valued) {
      arguments.cert = argv[++i];
    } else if (std::strcmp(option, "--tls-key") == 0 && valued) {
      arguments.key = argv[++i];
    } else if (std::strcmp(option, "--chunking") == 0) {
      chunking = true;
    } else if (std::strcmp(option, "--implicit-tls") == 0) {
      implicitTls = true;
    } else if (i + 1 == argc && option[0] != '-') {
      arguments.port = option;
    } else {
      return false;
    }
  }
  bool tls = arguments.cert != nullptr;
  return arguments.port != nullptr && tls == (arguments.key != nullptr) && (tls || !implicitTls);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!Parse(argc, argv, arguments)) return Usage();
  char* rest = nullptr;
  long port = std::strtol(arguments.port, &rest, 10);
  if (*rest != '\0' || port < 0 || port > 65535) return Usage();
  if (arguments.log != nullptr) {
    logFile = std::fopen(arguments.log, "a");
    if (logFile == nullptr) {
      std::perror(arguments.log);
      return 1;
    }
  }
  if (arguments.cert != nullptr && !SetUpTls(arguments.cert, arguments.key)) return 1;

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
