#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace Velbrook {

namespace {

// The descriptor stays blocking for whoever owns it, so TLS reads and writes the way Socket
// does: without waiting (Socket polls), and without a SIGPIPE from a closed connection.
int DescriptorOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int WriteToSocket(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t count = ::send(DescriptorOf(bio), data, static_cast<std::size_t>(size),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count >= 0) return static_cast<int>(count);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int ReadFromSocket(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t count = ::recv(DescriptorOf(bio), buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (count >= 0) return static_cast<int>(count);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long ControlSocket(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;  // nothing is buffered here
}

int CreateSocketBio(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velbrook socket");
    BIO_meth_set_write(made, WriteToSocket);
    BIO_meth_set_read(made, ReadFromSocket);
    BIO_meth_set_ctrl(made, ControlSocket);
    BIO_meth_set_create(made, CreateSocketBio);
    return made;
  }();
  return method;
}

// The reasons OpenSSL queued, oldest first; the queue is left empty.
std::string QueuedReasons() {
  std::string reasons;
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reasons += (reasons.empty() ? "" : "; ") + std::string(text);
  }
  return reasons;
}

bool IsAddressLiteral(const std::string& host) {
  in6_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

[[noreturn]] void Fail(const char* text, std::string& detail, const std::string& reason) {
  detail = reason;
  throw text;
}

}  // namespace

TlsSession::TlsSession(int descriptor, const std::string& host, const TlsSettings& settings,
                       std::string& detail)
    : host(host) {
  ERR_clear_error();
  context.reset(SSL_CTX_new(TLS_client_method()));
  if (!context) Fail(TlsErrors::kSetup, detail, QueuedReasons());
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // Servers that close without close_notify are common; the SMTP dialogue itself says whether
  // anything was missing.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (SSL_CTX_set_default_verify_paths(context.get()) != 1)
    Fail(TlsErrors::kSetup, detail, "the system's trust store: " + QueuedReasons());
  if (!settings.caFile.empty() &&
      SSL_CTX_load_verify_locations(context.get(), settings.caFile.c_str(), nullptr) != 1)
    Fail(TlsErrors::kSetup, detail, settings.caFile + ": " + QueuedReasons());
  SSL_CTX_set_verify(context.get(), settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  session.reset(SSL_new(context.get()));
  BIO* transport = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
  if (!session || !transport) {
    BIO_free(transport);
    Fail(TlsErrors::kSetup, detail, QueuedReasons());
  }
  BIO_set_data(transport, reinterpret_cast<void*>(static_cast<std::intptr_t>(descriptor)));
  SSL_set_bio(session.get(), transport, transport);
  if (IsAddressLiteral(host)) {
    // An address is checked against the certificate's IP entries and never sent as SNI.
    X509_VERIFY_PARAM* check = SSL_get0_param(session.get());
    if (settings.verify && X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) != 1)
      Fail(TlsErrors::kSetup, detail, host + ": " + QueuedReasons());
  } else {
    SSL_set_tlsext_host_name(session.get(), host.c_str());
    if (settings.verify && SSL_set1_host(session.get(), host.c_str()) != 1)
      Fail(TlsErrors::kSetup, detail, host + ": " + QueuedReasons());
  }
  SSL_set_connect_state(session.get());
}

TlsSession::~TlsSession() = default;

TlsSession::Want TlsSession::WantOf(int result, const char* failure, std::string& detail) {
  int error = SSL_get_error(session.get(), result);
  if (error == SSL_ERROR_WANT_READ) return Want::kRead;
  if (error == SSL_ERROR_WANT_WRITE) return Want::kWrite;
  long verdict = SSL_get_verify_result(session.get());
  if (failure == TlsErrors::kHandshake && verdict != X509_V_OK) {
    ERR_clear_error();
    Fail(TlsErrors::kCertificate, detail, host + ": " + X509_verify_cert_error_string(verdict));
  }
  std::string reason = QueuedReasons();
  if (reason.empty()) {
    reason = error == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno)
                                                      : "the connection ended unexpectedly";
  }
  Fail(failure, detail, host + ": " + reason);
}

TlsSession::Want TlsSession::Handshake(std::string& detail) {
  ERR_clear_error();
  int result = SSL_do_handshake(session.get());
  return result == 1 ? Want::kNothing : WantOf(result, TlsErrors::kHandshake, detail);
}

std::size_t TlsSession::Read(char* buffer, std::size_t size, Want& want, std::string& detail) {
  ERR_clear_error();
  std::size_t count = 0;
  int result = SSL_read_ex(session.get(), buffer, size, &count);
  want = Want::kNothing;
  if (result == 1) return count;
  if (SSL_get_error(session.get(), result) == SSL_ERROR_ZERO_RETURN) return 0;
  want = WantOf(result, TlsErrors::kTransfer, detail);
  return 0;
}

std::size_t TlsSession::Write(const char* data, std::size_t size, Want& want, std::string& detail) {
  ERR_clear_error();
  std::size_t count = 0;
  int result = SSL_write_ex(session.get(), data, size, &count);
  want = Want::kNothing;
  if (result == 1) return count;
  want = WantOf(result, TlsErrors::kTransfer, detail);
  return 0;
}

void TlsSession::Shutdown() {
  SSL_shutdown(session.get());
  ERR_clear_error();
}

std::string TlsSession::Description() const {
  return std::string(SSL_get_version(session.get())) + " " +
         SSL_CIPHER_get_name(SSL_get_current_cipher(session.get()));
}

}  // namespace Velbrook
