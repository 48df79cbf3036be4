// velbrook-floor: the least any sender can do. Sends a prebuilt, already dot-stuffed message
// file as DATA with plain 1 MiB writes, after the fewest SMTP steps (pipelined envelope).
//
//   velbrook-floor [--tls implicit|starttls] [--transactions N] SERVER:PORT SENDER RECIPIENT FILE
//
// With --tls the same goes over TLS, from the first byte or after STARTTLS, in 1 MiB
// SSL_write_ex calls of whole records; the server's certificate is not checked.
// --transactions N sends the message N times over the one connection, a transaction each,
// as a sender does for recipients that must not see each other (Bcc).
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <string>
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

// Takes --tls MODE off the front of the arguments.
Tls TlsOption(int& argc, char**& argv) {
  if (argc < 3 || std::strcmp(argv[1], "--tls") != 0) return Tls::kOff;
  Tls mode = Tls::kStartTls;
  if (std::strcmp(argv[2], "implicit") == 0) {
    mode = Tls::kImplicit;
  } else if (std::strcmp(argv[2], "starttls") != 0) {
    Die("--tls implicit or --tls starttls");
  }
  argc -= 2;
  argv += 2;
  return mode;
}

// Takes --transactions N off the front of the arguments.
long TransactionsOption(int& argc, char**& argv) {
  if (argc < 3 || std::strcmp(argv[1], "--transactions") != 0) return 1;
  long transactions = std::strtol(argv[2], nullptr, 10);
  argc -= 2;
  argv += 2;
  return transactions;
}

// Sends the file's bytes, ending its last line if it does not.
void SendFile(int file, std::vector<char>& block) {
  char last[2] = {'\r', '\n'};
  for (;;) {
    ssize_t count = ::read(file, block.data(), block.size());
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

}  // namespace

int main(int argc, char** argv) {
  Tls mode = TlsOption(argc, argv);
  long transactions = TransactionsOption(argc, argv);
  if (argc != 5 || transactions < 1) {
    std::fprintf(stderr,
                 "usage: velbrook-floor [--tls implicit|starttls] [--transactions N] SERVER:PORT "
                 "SENDER RECIPIENT FILE\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string server = argv[1];
  std::size_t colon = server.rfind(':');
  if (colon == std::string::npos) Die("SERVER:PORT expected");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(server.c_str() + colon + 1)));
  if (inet_pton(AF_INET, server.substr(0, colon).c_str(), &address.sin_addr) != 1)
    Die("an IPv4 address expected");
  int file = ::open(argv[4], O_RDONLY | O_CLOEXEC);
  if (file < 0) Die(std::string(argv[4]) + ": " + std::strerror(errno));

  connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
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
  std::string envelope = "EHLO floor.example.org\r\nMAIL FROM:<" + std::string(argv[2]) +
                         ">\r\nRCPT TO:<" + argv[3] + ">\r\nDATA\r\n";
  SendAll(envelope.data(), envelope.size());
  Expect("250");
  Expect("250");
  Expect("250");
  Expect("354");

  std::vector<char> block(1 << 20);
  for (long sent = 0; sent < transactions; ++sent) {
    if (sent > 0) {
      // The next envelope follows the dot, pipelined as the first one was.
      const std::string next =
          ".\r\nMAIL FROM:<" + std::string(argv[2]) + ">\r\nRCPT TO:<" + argv[3] + ">\r\nDATA\r\n";
      SendAll(next.data(), next.size());
      Expect("250");
      Expect("250");
      Expect("250");
      Expect("354");
      if (::lseek(file, 0, SEEK_SET) != 0) Die(std::string("lseek: ") + std::strerror(errno));
    }
    SendFile(file, block);
  }
  SendAll(".\r\nQUIT\r\n", 9);
  Expect("250");
  Expect("221");
  return 0;
}
