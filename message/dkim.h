// DKIM signatures (RFC 6376) of a message as it is composed or spooled: relaxed/relaxed
// canonicalization, rsa-sha256 and ed25519-sha256 (RFC 8463), one signature per key.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../net/error.h"
#include "compose.h"

namespace Velbrook {

namespace DkimErrors {
inline constexpr char kKeyUnreadable[] = "ERROR cannot read the DKIM key";
inline constexpr char kKeyExposed[] = "ERROR refusing a DKIM key file others can read";
inline constexpr char kInvalidKey[] = "ERROR invalid DKIM key";
inline constexpr char kInvalidSetting[] = "ERROR invalid DKIM setting";
inline constexpr char kSigning[] = "ERROR cannot make the DKIM signature";

inline constexpr ClassifiedError kClasses[] = {
    {kKeyUnreadable, ErrorClass::kUnreadableFile},
    {kKeyExposed, ErrorClass::kConfiguration},
    {kInvalidKey, ErrorClass::kConfiguration},
    {kInvalidSetting, ErrorClass::kConfiguration},
    {kSigning, ErrorClass::kSystem},
};
}  // namespace DkimErrors

// From, To, Cc, Subject, Date, Message-ID, Reply-To, MIME-Version, Content-Type, In-Reply-To,
// References, and From once more: a From added on the way breaks the signature.
const std::vector<std::string>& DkimDefaultHeaders();

// "name:value" as relaxed header canonicalization makes a field (its lines joined by CR LF),
// without the line end.
std::string RelaxedHeaderField(std::string_view field);

// A body line as relaxed body canonicalization makes it, without the line end.
std::string RelaxedBodyLine(std::string_view line);

// Takes a message line by line, as the composer or the line splitter gives it: keeps the header
// fields (the header is bounded) and hashes the body as it passes, holding none of it.
class DkimDigest : public MessageSink {
 public:
  DkimDigest();
  ~DkimDigest() override;
  DkimDigest(const DkimDigest&) = delete;
  DkimDigest& operator=(const DkimDigest&) = delete;

  void Line(std::string_view line) override;
  void Base64Lines(const char* data, std::size_t size, bool last) override;

  // Each field's lines joined by CR LF, in the message's order.
  const std::vector<std::string>& HeaderFields() const { return fields; }
  // The Base64 SHA-256 of the canonical body; the message ends where it is first asked for.
  const std::string& BodyHash();

 private:
  void BodyLine(std::string_view canonical);
  void Hash(std::string_view bytes);

  struct Hasher;
  std::unique_ptr<Hasher> hasher;
  std::vector<std::string> fields;
  bool inBody = false;
  std::size_t emptyLines = 0;  // held back: empty lines at the end of the body do not count
  std::string bodyHash;
  std::string scratch;
};

// One key, read once, that signs any number of messages.
class DkimSigner {
 public:
  // Signs as domain (d=) with selector (s=) and the PEM private key in keyFile, RSA (1024 bits
  // or more) or Ed25519, the header fields named in headers (empty: DkimDefaultHeaders()).
  // Reads the key; throws kKeyUnreadable, kKeyExposed (a regular file that group or others may
  // read), kInvalidKey or kInvalidSetting, errorDetail set.
  DkimSigner(std::string domain, std::string selector, std::string keyFile,
             std::vector<std::string> headers, std::string& errorDetail);
  ~DkimSigner();
  DkimSigner(DkimSigner&&) noexcept;
  DkimSigner& operator=(DkimSigner&&) noexcept;

  // "rsa-sha256" or "ed25519-sha256".
  const char* Algorithm() const;
  const std::string& Domain() const { return domain; }
  const std::string& Selector() const { return selector; }
  // The lines of the DKIM-Signature field for the digested message, to go before its header.
  // Throws kSigning, errorDetail set.
  std::vector<std::string> Sign(DkimDigest& digest, std::time_t now,
                                std::string& errorDetail) const;

 private:
  std::string SignatureInput(const std::vector<std::string>& fields,
                             const std::string& unsigned_field) const;

  void CheckSettings(std::string& errorDetail) const;

  struct Key;
  std::string domain;
  std::string selector;
  std::string keyFile;
  std::vector<std::string> headers;
  std::unique_ptr<Key> key;
};

}  // namespace Velbrook
