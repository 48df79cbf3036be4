#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <string>

#include "loopback_peer.h"
#include "net/socket.h"
#include "temp_dir.h"
#include "thrown_text.h"

namespace {

using Velbrook::Socket;
using Velbrook::TlsSettings;
using VelbrookTest::Listener;
using VelbrookTest::PeerThread;
using VelbrookTest::TempDir;
using VelbrookTest::ThrownText;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

void Extend(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  ASSERT_NE(extension, nullptr);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A P-256 key and its certificate, issued by a CA or, without one, a CA itself.
struct Identity {
  std::unique_ptr<EVP_PKEY, KeyFree> key{EVP_EC_gen("P-256")};
  std::unique_ptr<X509, CertificateFree> certificate{X509_new()};

  Identity(const char* name, const Identity* issuer) {
    X509* made = certificate.get();
    X509_set_version(made, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made), issuer ? 2 : 1);
    X509_gmtime_adj(X509_getm_notBefore(made), -60);
    X509_gmtime_adj(X509_getm_notAfter(made), 3600);
    X509_set_pubkey(made, key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(made), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509* signer = issuer ? issuer->certificate.get() : made;
    X509_set_issuer_name(made, X509_get_subject_name(signer));
    if (issuer) {
      Extend(made, signer, NID_subject_alt_name, "IP:127.0.0.1");
    } else {
      Extend(made, signer, NID_basic_constraints, "critical,CA:TRUE");
      Extend(made, signer, NID_key_usage, "critical,keyCertSign");
    }
    X509_sign(made, issuer ? issuer->key.get() : key.get(), EVP_sha256());
  }

  std::string Pem() const {
    BIO* memory = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(memory, certificate.get());
    char* data = nullptr;
    std::string pem(data, static_cast<std::size_t>(BIO_get_mem_data(memory, &data)));
    BIO_free(memory);
    return pem;
  }
};

// Two CAs, and a server whose certificate for 127.0.0.1 only the second one issued.
class TlsTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's end writes with plain write(2), and the client may have gone.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previousPipeAction);
    files.File("trusted.pem", "");  // so that it is removed with the rest
    server.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(server.get(), serverIdentity.certificate.get());
    SSL_CTX_use_PrivateKey(server.get(), serverIdentity.key.get());
  }

  void TearDown() override { sigaction(SIGPIPE, &previousPipeAction, nullptr); }

  // Replaces the file at path, as an editor or a package update would.
  void WriteCaFile(const std::string& pem) {
    std::string fresh = files.File("ca-" + std::to_string(++versions) + ".pem", pem);
    ASSERT_EQ(::rename(fresh.c_str(), caFile.c_str()), 0);
  }

  // What StartTls threw, empty when the handshake succeeded.
  std::string Connect(const TlsSettings& settings) {
    Listener listener;
    PeerThread peer(listener, [this](int fd, int) {
      SSL* session = SSL_new(server.get());
      SSL_set_fd(session, fd);
      SSL_accept(session);
      SSL_free(session);
    });
    Socket socket(listener.Address());
    socket.SetTimeout(std::chrono::milliseconds(5000));
    std::string thrown = ThrownText([&] { socket.StartTls(settings); });
    return thrown == VelbrookTest::kNothingThrown ? "" : thrown;
  }

  TempDir files;
  std::string caFile = files.Path("trusted.pem");
  int versions = 0;
  Identity otherCa{"Velbrook Other CA", nullptr};
  Identity issuingCa{"Velbrook Issuing CA", nullptr};
  Identity serverIdentity{"127.0.0.1", &issuingCa};
  std::unique_ptr<SSL_CTX, ContextFree> server;
  struct sigaction previousPipeAction {};
};

// Connections of one process share what they can, but a changed CA file and a different
// setting each count at once.
TEST_F(TlsTrust, EveryConnectionTrustsWhatItsSettingsSayNow) {
  const TlsSettings verifying{true, caFile};
  const TlsSettings insecure{false, caFile};
  const std::string refused = Velbrook::TlsErrors::kCertificate;
  struct Step {
    const char* what;
    const Identity* ca;  // written to the CA file first, if any
    const TlsSettings& settings;
    std::string expected;
  };
  const Step steps[] = {
      {"another CA", &otherCa, verifying, refused},
      {"the same file again", nullptr, verifying, refused},
      {"unchecked, same file", nullptr, insecure, ""},
      {"checked after unchecked", nullptr, verifying, refused},
      {"the issuing CA written", &issuingCa, verifying, ""},
      {"the same file again", nullptr, verifying, ""},
      {"another CA written back", &otherCa, verifying, refused},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.ca) WriteCaFile(step.ca->Pem());
    EXPECT_EQ(Connect(step.settings), step.expected);
  }
}

}  // namespace
