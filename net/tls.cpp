#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace Velbrook {

namespace {

// OpenSSL writes to the socket with write(), which raises SIGPIPE on a closed connection; the
// signal is held back for the call and a pending one it caused is taken away again.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  }
  ~SigpipeHeld() {
    sigset_t pending;
    sigpending(&pending);
    if (!alreadyPending && sigismember(&pending, SIGPIPE) == 1) {
      timespec now{0, 0};
      while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe{};
  sigset_t previous{};
  bool alreadyPending = false;
};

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
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

TlsSession::TlsSession(int descriptor, const std::string& host, const TlsSettings& settings,
                       std::string& errorDetail)
    : host(host), errorDetail(errorDetail) {
  ERR_clear_error();
  context.reset(SSL_CTX_new(TLS_client_method()));
  if (!context) Fail(TlsErrors::kSetup, QueuedReasons());
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // Servers that close without close_notify are common; the SMTP dialogue itself says whether
  // anything was missing.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (SSL_CTX_set_default_verify_paths(context.get()) != 1)
    Fail(TlsErrors::kSetup, "the system's trust store: " + QueuedReasons());
  if (!settings.caFile.empty() &&
      SSL_CTX_load_verify_locations(context.get(), settings.caFile.c_str(), nullptr) != 1)
    Fail(TlsErrors::kSetup, settings.caFile + ": " + QueuedReasons());
  SSL_CTX_set_verify(context.get(), settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  session.reset(SSL_new(context.get()));
  if (!session || SSL_set_fd(session.get(), descriptor) != 1)
    Fail(TlsErrors::kSetup, QueuedReasons());
  if (IsAddressLiteral(host)) {
    // An address is checked against the certificate's IP entries and never sent as SNI.
    X509_VERIFY_PARAM* check = SSL_get0_param(session.get());
    if (settings.verify && X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) != 1)
      Fail(TlsErrors::kSetup, host + ": " + QueuedReasons());
  } else {
    SSL_set_tlsext_host_name(session.get(), host.c_str());
    if (settings.verify && SSL_set1_host(session.get(), host.c_str()) != 1)
      Fail(TlsErrors::kSetup, host + ": " + QueuedReasons());
  }
  SSL_set_connect_state(session.get());
}

TlsSession::~TlsSession() = default;

void TlsSession::Fail(const char* text, const std::string& reason) {
  errorDetail = reason;
  throw text;
}

TlsSession::Want TlsSession::WantOf(int result, const char* failure) {
  int error = SSL_get_error(session.get(), result);
  if (error == SSL_ERROR_WANT_READ) return Want::kRead;
  if (error == SSL_ERROR_WANT_WRITE) return Want::kWrite;
  long verdict = SSL_get_verify_result(session.get());
  if (failure == TlsErrors::kHandshake && verdict != X509_V_OK) {
    ERR_clear_error();
    Fail(TlsErrors::kCertificate, host + ": " + X509_verify_cert_error_string(verdict));
  }
  std::string reason = QueuedReasons();
  if (reason.empty()) {
    reason = error == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno)
                                                      : "the connection ended unexpectedly";
  }
  Fail(failure, host + ": " + reason);
}

TlsSession::Want TlsSession::Handshake() {
  SigpipeHeld held;
  ERR_clear_error();
  int result = SSL_do_handshake(session.get());
  return result == 1 ? Want::kNothing : WantOf(result, TlsErrors::kHandshake);
}

std::size_t TlsSession::Read(char* buffer, std::size_t size, Want& want) {
  SigpipeHeld held;
  ERR_clear_error();
  std::size_t count = 0;
  int result = SSL_read_ex(session.get(), buffer, size, &count);
  want = Want::kNothing;
  if (result == 1) return count;
  if (SSL_get_error(session.get(), result) == SSL_ERROR_ZERO_RETURN) return 0;
  want = WantOf(result, TlsErrors::kTransfer);
  return 0;
}

std::size_t TlsSession::Write(const char* data, std::size_t size, Want& want) {
  SigpipeHeld held;
  ERR_clear_error();
  std::size_t count = 0;
  int result = SSL_write_ex(session.get(), data, size, &count);
  want = Want::kNothing;
  if (result == 1) return count;
  want = WantOf(result, TlsErrors::kTransfer);
  return 0;
}

void TlsSession::Shutdown() {
  SigpipeHeld held;
  SSL_shutdown(session.get());
  ERR_clear_error();
}

std::string TlsSession::Description() const {
  return std::string(SSL_get_version(session.get())) + " " +
         SSL_CIPHER_get_name(SSL_get_current_cipher(session.get()));
}

}  // namespace Velbrook
