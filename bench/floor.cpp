// velbrook-floor: the least any sender can do. Sends a prebuilt, already dot-stuffed message
// file as DATA after the fewest SMTP steps (pipelined envelope), its bytes taken one of four
// ways (--source):
//   read      read(2) into a buffer, then send(2), PIECE bytes at a time (default 1 MiB): what a
//             sender does that reads its input and writes it as it is
//   sendfile  sendfile(2) from the file to the socket, no byte through user space: the physical
//             limit of a prebuilt message
//   mmap      the file mapped, sent in pieces of PIECE bytes (default 256 KiB): each byte copied
//             once, by send, as by a sender that must encode what it sends
//   memory    the whole file read into memory before connecting, then sent as mmap's
//
//   velbrook-floor [--tls implicit|starttls] [--transactions N] [--source SOURCE] [--piece BYTES]
//                  SERVER:PORT SENDER RECIPIENT FILE
//
// With --tls the same goes over TLS, from the first byte or after STARTTLS, in SSL_write_ex
// calls of PIECE bytes (not with sendfile); the server's certificate is not checked.
// --transactions N sends the message N times over the one connection, a transaction each,
// as a sender does for recipients that must not see each other (Bcc); read reads the file again
// for each, the others do not.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

int connection = -1;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
std::unique_ptr<SSL_CTX, ContextFree> tlsContext;
std::unique_ptr<SSL, SslFree> tls;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "velbrook-floor: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void DieOfTls(const char* what) {
  ERR_print_errors_fp(stderr);
  Die(what);
}

void SendAll(const char* data, std::size_t size) {
  if (tls) {
    std::size_t count = 0;
    if (SSL_write_ex(tls.get(), data, size, &count) != 1) DieOfTls("SSL_write_ex failed");
    return;
  }
  while (size > 0) {
    ssize_t count = ::send(connection, data, size, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) Die(std::string("send: ") + std::strerror(errno));
    data += count;
    size -= static_cast<std::size_t>(count);
  }
}

std::size_t Receive(char* buffer, std::size_t size) {
  if (tls) {
    std::size_t count = 0;
    if (SSL_read_ex(tls.get(), buffer, size, &count) != 1) Die("connection closed");
    return count;
  }
  for (;;) {
    ssize_t count = ::recv(connection, buffer, size, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) Die("connection closed");
    return static_cast<std::size_t>(count);
  }
}

std::string pending;

// Reads one reply (its last line) and checks its code.
void Expect(const char* code) {
  for (;;) {
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline + 1);
      pending.erase(0, newline + 1);
      if (line.size() >= 4 && line[3] == '-') continue;
      if (line.compare(0, 3, code) != 0) Die("unexpected reply: " + line);
      return;
    }
    char chunk[4096];
    pending.append(chunk, Receive(chunk, sizeof chunk));
  }
}

void StartTls() {
  tlsContext.reset(SSL_CTX_new(TLS_client_method()));
  if (!tlsContext) DieOfTls("SSL_CTX_new failed");
  tls.reset(SSL_new(tlsContext.get()));
  if (!tls || SSL_set_fd(tls.get(), connection) != 1 || SSL_connect(tls.get()) != 1)
    DieOfTls("TLS handshake failed");
}

enum class Tls { kOff, kImplicit, kStartTls };
enum class Source { kRead, kSendfile, kMmap, kMemory };

struct Options {
  Tls mode = Tls::kOff;
  long transactions = 1;
  Source source = Source::kRead;
  std::size_t piece = 0;  // 0: the source's default
};

Tls TlsMode(const char* name) {
  if (std::strcmp(name, "implicit") == 0) return Tls::kImplicit;
  if (std::strcmp(name, "starttls") == 0) return Tls::kStartTls;
  Die("--tls implicit or --tls starttls");
}

Source SourceNamed(const char* name) {
  const std::pair<const char*, Source> sources[] = {{"read", Source::kRead},
                                                    {"sendfile", Source::kSendfile},
                                                    {"mmap", Source::kMmap},
                                                    {"memory", Source::kMemory}};
  for (const auto& [known, source] : sources)
    if (std::strcmp(name, known) == 0) return source;
  Die("--source read, sendfile, mmap or memory");
}

// Takes the options off the front of the arguments.
Options TakeOptions(int& argc, char**& argv) {
  Options options;
  while (argc >= 3 && std::strncmp(argv[1], "--", 2) == 0) {
    const std::string name = argv[1];
    const char* value = argv[2];
    if (name == "--tls") {
      options.mode = TlsMode(value);
    } else if (name == "--transactions") {
      options.transactions = std::strtol(value, nullptr, 10);
    } else if (name == "--source") {
      options.source = SourceNamed(value);
    } else if (name == "--piece") {
      options.piece = static_cast<std::size_t>(std::strtoul(value, nullptr, 10));
    } else {
      Die("unknown option " + name);
    }
    argc -= 2;
    argv += 2;
  }
  if (options.piece == 0) options.piece = options.source == Source::kRead ? 1 << 20 : 256 << 10;
  return options;
}

// The message's bytes, from wherever the source takes them.
class Message {
 public:
  Message(const char* path, const Options& options) : options(options) {
    file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) Die(std::string(path) + ": " + std::strerror(errno));
    if (options.source == Source::kRead) {
      block.resize(options.piece);
      return;
    }
    struct stat status {};
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) Die("a regular file expected");
    size = static_cast<std::size_t>(status.st_size);
    if (options.source == Source::kMmap && size > 0) {
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
      if (mapped == MAP_FAILED) Die(std::string("mmap: ") + std::strerror(errno));
      data = static_cast<const char*>(mapped);
    } else if (options.source == Source::kMemory) {
      held.resize(size);
      for (std::size_t done = 0; done < size;) {
        const ssize_t count = ::pread(file, &held[done], size - done, static_cast<off_t>(done));
        if (count <= 0) Die(std::string("read: ") + std::strerror(errno));
        done += static_cast<std::size_t>(count);
      }
      data = held.data();
    }
    if (options.source == Source::kSendfile) lastTwo = LastTwoBytes();
  }

  // One transaction's bytes, ending its last line if the file does not.
  void Send(bool again) {
    switch (options.source) {
      case Source::kRead:
        return SendRead(again);
      case Source::kSendfile:
        SendWhole();
        break;
      case Source::kMmap:
      case Source::kMemory:
        for (std::size_t offset = 0; offset < size; offset += options.piece)
          SendAll(data + offset, std::min(options.piece, size - offset));
        if (size >= 2) lastTwo = std::string(data + size - 2, 2);
        break;
    }
    if (lastTwo != "\r\n") SendAll("\r\n", 2);
  }

 private:
  std::string LastTwoBytes() const {
    char last[2] = {0, 0};
    if (size >= 2 && ::pread(file, last, 2, static_cast<off_t>(size - 2)) != 2) Die("pread");
    return std::string(last, 2);
  }

  void SendWhole() {
    off_t offset = 0;
    while (static_cast<std::size_t>(offset) < size) {
      const ssize_t count = ::sendfile(connection, file, &offset, size - offset);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) Die(std::string("sendfile: ") + std::strerror(errno));
    }
  }

  void SendRead(bool again) {
    if (again && ::lseek(file, 0, SEEK_SET) != 0)
      Die(std::string("lseek: ") + std::strerror(errno));
    char last[2] = {'\r', '\n'};
    for (;;) {
      const ssize_t count = ::read(file, block.data(), block.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) Die(std::string("read: ") + std::strerror(errno));
      if (count == 0) break;
      SendAll(block.data(), static_cast<std::size_t>(count));
      if (count >= 2) {
        last[0] = block[count - 2];
        last[1] = block[count - 1];
      } else {
        last[0] = last[1];
        last[1] = block[0];
      }
    }
    // A file that does not end its last line would otherwise hide the terminator.
    if (last[0] != '\r' || last[1] != '\n') SendAll("\r\n", 2);
  }

  const Options& options;
  int file = -1;
  std::size_t size = 0;
  const char* data = nullptr;
  std::vector<char> block;  // read's
  std::string held;         // memory's
  std::string lastTwo = "\r\n";
};

sockaddr_in ServerAddress(const std::string& server) {
  const std::size_t colon = server.rfind(':');
  if (colon == std::string::npos) Die("SERVER:PORT expected");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(server.c_str() + colon + 1)));
  if (inet_pton(AF_INET, server.substr(0, colon).c_str(), &address.sin_addr) != 1)
    Die("an IPv4 address expected");
  return address;
}

void Open(const std::string& server, Tls mode) {
  const sockaddr_in address = ServerAddress(server);
  connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    Die(std::string("connect: ") + std::strerror(errno));
  // Without it the small last write would wait for the server's delayed acknowledgement.
  int on = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (mode == Tls::kImplicit) StartTls();
  Expect("220");
  if (mode == Tls::kStartTls) {
    const std::string hello = "EHLO floor.example.org\r\nSTARTTLS\r\n";
    SendAll(hello.data(), hello.size());
    Expect("250");
    Expect("220");
    StartTls();
  }
}

void ExpectEnvelope() {
  Expect("250");
  Expect("250");
  Expect("354");
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = TakeOptions(argc, argv);
  if (argc != 5 || options.transactions < 1) {
    std::fprintf(stderr,
                 "usage: velbrook-floor [--tls implicit|starttls] [--transactions N] "
                 "[--source read|sendfile|mmap|memory] [--piece BYTES] SERVER:PORT SENDER "
                 "RECIPIENT FILE\n");
    return 1;
  }
  if (options.mode != Tls::kOff && options.source == Source::kSendfile)
    Die("sendfile cannot go over TLS here");
  signal(SIGPIPE, SIG_IGN);
  Message message(argv[4], options);
  Open(argv[1], options.mode);
  const std::string transaction =
      "MAIL FROM:<" + std::string(argv[2]) + ">\r\nRCPT TO:<" + argv[3] + ">\r\nDATA\r\n";
  const std::string first = "EHLO floor.example.org\r\n" + transaction;
  SendAll(first.data(), first.size());
  Expect("250");
  ExpectEnvelope();
  for (long sent = 0; sent < options.transactions; ++sent) {
    if (sent > 0) {
      // The next envelope follows the dot, pipelined as the first one was.
      const std::string next = ".\r\n" + transaction;
      SendAll(next.data(), next.size());
      Expect("250");
      ExpectEnvelope();
    }
    message.Send(sent > 0);
  }
  SendAll(".\r\nQUIT\r\n", 9);
  Expect("250");
  Expect("221");
  return 0;
}
