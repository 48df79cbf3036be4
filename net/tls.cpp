#include "net/tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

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

// "5ad8a5d6.0": a link named by a certificate's subject hash, as openssl rehash makes them.
bool IsHashLinkName(const char* name) {
  for (int i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  if (name[8] != '.' || name[9] == '\0') return false;
  for (const char* digit = name + 9; *digit != '\0'; ++digit)
    if (!std::isdigit(static_cast<unsigned char>(*digit))) return false;
  return true;
}

struct DirectoryClose {
  void operator()(DIR* directory) const { closedir(directory); }
};

bool HoldsHashLinks(const std::string& directory) {
  std::unique_ptr<DIR, DirectoryClose> listing(opendir(directory.c_str()));
  if (!listing) return false;
  while (const dirent* entry = readdir(listing.get()))
    if (IsHashLinkName(entry->d_name)) return true;
  return false;
}

bool SameFile(const char* one, const char* other) {
  struct stat first {};
  struct stat second {};
  return stat(one, &first) == 0 && stat(other, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The system's trust anchors, read from the certificate directory one at a time, by the
// subject hash of the issuer a chain needs: parsing the whole bundle costs tens of
// milliseconds for each connection. SSL_CERT_DIR and SSL_CERT_FILE count as OpenSSL's own
// defaults would have them; the system's bundle is read through the system's directory, which
// holds the same certificates, unless that directory has no hash links to look anything up by.
bool TrustSystemAnchors(X509_STORE* store) {
  X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (directory == nullptr) return false;
  X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
  const char* named = secure_getenv(X509_get_default_cert_file_env());
  const char* bundle = named != nullptr ? named : X509_get_default_cert_file();
  const char* systemDirectory = X509_get_default_cert_dir();
  if (SameFile(bundle, X509_get_default_cert_file()) && HoldsHashLinks(systemDirectory)) {
    X509_LOOKUP_add_dir(directory, systemDirectory, X509_FILETYPE_PEM);
  } else {
    X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (file == nullptr) return false;
    X509_LOOKUP_load_file(file, bundle, X509_FILETYPE_PEM);
  }
  // As with OpenSSL's own defaults, a missing store leaves the CA file as the only trust.
  ERR_clear_error();
  return true;
}

using OwnedContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

OwnedContext NewContext(const TlsSettings& settings, std::string& detail) {
  OwnedContext context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) Fail(TlsErrors::kSetup, detail, QueuedReasons());
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // Servers that close without close_notify are common; the SMTP dialogue itself says whether
  // anything was missing.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (settings.verify && !TrustSystemAnchors(SSL_CTX_get_cert_store(context.get())))
    Fail(TlsErrors::kSetup, detail, "the system's trust store: " + QueuedReasons());
  if (!settings.caFile.empty() &&
      SSL_CTX_load_verify_locations(context.get(), settings.caFile.c_str(), nullptr) != 1)
    Fail(TlsErrors::kSetup, detail, settings.caFile + ": " + QueuedReasons());
  SSL_CTX_set_verify(context.get(), settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return context;
}

// Which version of the CA file a context holds, so that a changed file is read again; empty
// when it cannot be told.
std::string VersionOf(const std::string& caFile) {
  if (caFile.empty()) return "none";
  struct stat file {};
  if (stat(caFile.c_str(), &file) != 0) return "";
  return std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino) + ":" +
         std::to_string(file.st_size) + ":" + std::to_string(file.st_mtim.tv_sec) + "." +
         std::to_string(file.st_mtim.tv_nsec);
}

// One context for each distinct setting, shared by the connections of the process: building
// one costs about as much as a handshake, and certificates once looked up in the directory
// stay in its store.
class ContextCache {
 public:
  // OpenSSL, started first, registers its exit cleanup first, so it runs after this is gone.
  ContextCache() { OPENSSL_init_ssl(0, nullptr); }

  // A reference of the caller's own.
  SSL_CTX* For(const TlsSettings& settings, std::string& detail) {
    std::string version = VersionOf(settings.caFile);
    if (version.empty()) return NewContext(settings, detail).release();
    std::lock_guard<std::mutex> lock(mutex);
    Entry& entry = entries[std::make_pair(settings.verify, settings.caFile)];
    if (!entry.context || entry.version != version) {
      entry.context = NewContext(settings, detail);
      entry.version = version;
    }
    SSL_CTX_up_ref(entry.context.get());
    return entry.context.get();
  }

 private:
  struct Entry {
    std::string version;
    OwnedContext context{nullptr, SSL_CTX_free};
  };
  std::mutex mutex;
  std::map<std::pair<bool, std::string>, Entry> entries;
};

SSL_CTX* SharedContext(const TlsSettings& settings, std::string& detail) {
  static ContextCache cache;
  return cache.For(settings, detail);
}

}  // namespace

TlsSession::TlsSession(int descriptor, const std::string& host, const TlsSettings& settings,
                       std::string& detail)
    : host(host) {
  ERR_clear_error();
  context.reset(SharedContext(settings, detail));
  session.reset(SSL_new(context.get()));
  BIO* transport = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
  if (!session || !transport) {
    BIO_free(transport);
    Fail(TlsErrors::kSetup, detail, QueuedReasons());
  }
  BIO_set_data(transport, reinterpret_cast<void*>(static_cast<std::intptr_t>(descriptor)));
  SSL_set_bio(session.get(), transport, transport);
  NamePeer(settings.verify, detail);
  SSL_set_connect_state(session.get());
}

void TlsSession::NamePeer(bool verify, std::string& detail) {
  if (IsAddressLiteral(host)) {
    // An address is checked against the certificate's IP entries and never sent as SNI.
    X509_VERIFY_PARAM* check = SSL_get0_param(session.get());
    if (verify && X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) != 1)
      Fail(TlsErrors::kSetup, detail, host + ": " + QueuedReasons());
  } else {
    SSL_set_tlsext_host_name(session.get(), host.c_str());
    if (verify && SSL_set1_host(session.get(), host.c_str()) != 1)
      Fail(TlsErrors::kSetup, detail, host + ": " + QueuedReasons());
  }
}

TlsSession::~TlsSession() = default;

TlsSession::Want TlsSession::WantOf(int result, const char* failure, std::string& detail) {
  int error = SSL_get_error(session.get(), result);
  if (error == SSL_ERROR_WANT_READ) return Want::kRead;
  if (error == SSL_ERROR_WANT_WRITE) return Want::kWrite;
  // Without verification the verdict is kept but decides nothing.
  bool verified = (SSL_get_verify_mode(session.get()) & SSL_VERIFY_PEER) != 0;
  long verdict = SSL_get_verify_result(session.get());
  if (failure == TlsErrors::kHandshake && verified && verdict != X509_V_OK) {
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
