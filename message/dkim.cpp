/*
 * Computes DKIM signatures for a mail message as it streams past. DkimDigest gathers header fields
 * as they come until the first empty line, then reduces body lines to relaxed form and feeds them
 * to a running SHA-256. DkimSigner checks its settings and loads its private key on construction;
 * Sign combines the gathered fields and the body hash into the lines of one signature field. The
 * whole message must pass through the digest before Sign, because the first request for the body
 * hash ends the hashing. A hashing error inside the digest is remembered and surfaces as a throw
 * in Sign.
 */
#include "message/dkim.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include "message/base64.h"
#include "net/descriptor.h"
#include "net/file_io.h"
#include "net/secret.h"

namespace Velbrook {

namespace {

constexpr std::size_t kMaxKeyFileSize = 64 * 1024;
constexpr std::size_t kMinRsaBits = 1024;  // RFC 8301 section 3.2
constexpr std::size_t kFoldWidth = 76;
// Base64 characters per line of the signature. After " b=" the first line comes to 75 characters,
// within kFoldWidth.
constexpr std::size_t kSignatureChunk = 72;

// The deleters let unique_ptr release the OpenSSL objects on every way out, including the throws
// in LoadKey.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyFree>;
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPointer = std::unique_ptr<BIO, BioFree>;

bool IsWsp(char c) {
  return c == ' ' || c == '\t';
}

std::string Lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Runs of WSP made one space, CR and LF (of folding) dropped, none at either end.
std::string CollapsedWhiteSpace(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  bool space = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (IsWsp(c)) {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  return collapsed;
}

// The name in lower case, without WSP before the colon: "Subject : hi" gives "subject". With no
// colon, find returns npos and the whole text counts as the name.
std::string FieldName(std::string_view field) {
  std::string_view name = field.substr(0, field.find(':'));
  while (!name.empty() && IsWsp(name.back())) name.remove_suffix(1);
  return Lowercase(name);
}

// Sets errorDetail before throwing, as the thrown value is only a pointer to a constant text and
// carries no particulars.
[[noreturn]] void Throw(const char* text, std::string detail, std::string& errorDetail) {
  errorDetail = std::move(detail);
  throw text;
}

// A key with a passphrase is refused rather than asked for on the terminal.
int NoPassphrase(char*, int, int, void*) {
  return -1;
}

void ReadKeyFile(const std::string& path, Secret& pem, std::string& errorDetail) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat status {};
  // The mode is taken from the open descriptor, not the path, so it belongs to the very file that
  // is then read.
  if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0)
    Throw(DkimErrors::kKeyUnreadable, path + ": " + strerror(errno), errorDetail);
  // Mode 0640 is refused for its group read bit, while 0600 passes. The test covers regular files
  // only, so a key can also come through a pipe, whose mode bits say nothing of the kind.
  if (S_ISREG(status.st_mode) && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    Throw(DkimErrors::kKeyExposed,
          path + ": its mode " + OctalMode(status.st_mode) +
              " lets others read it; run 'chmod 600 " + path + "'",
          errorDetail);
  }
  char block[4096];
  for (;;) {
    const ssize_t count = ReadOnce(file.Get(), block, sizeof block);
    if (count == 0) break;
    if (count < 0) Throw(DkimErrors::kKeyUnreadable, path + ": " + strerror(errno), errorDetail);
    // Tested before the append, so pem never grows past the size LoadKey gave it.
    if (pem.Value().size() + static_cast<std::size_t>(count) > kMaxKeyFileSize)
      Throw(DkimErrors::kInvalidKey, path + ": larger than a PEM key", errorDetail);
    pem.Value().append(block, static_cast<std::size_t>(count));
  }
  explicit_bzero(block, sizeof block);
}

KeyPointer LoadKey(const std::string& path, std::string& errorDetail) {
  Secret pem(kMaxKeyFileSize);
  ReadKeyFile(path, pem, errorDetail);
  // The BIO reads straight from pem's memory without copying it, so pem must stay unchanged and
  // outlive bio. The size limit in ReadKeyFile keeps the length within an int.
  BioPointer bio(BIO_new_mem_buf(pem.Value().data(), static_cast<int>(pem.Value().size())));
  KeyPointer key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                     : nullptr);
  if (!key)
    Throw(DkimErrors::kInvalidKey, path + ": not a PEM private key without a passphrase",
          errorDetail);
  // An Ed25519 key has a fixed size, so it returns before the bit count is tested, which would
  // refuse it.
  if (EVP_PKEY_is_a(key.get(), "ED25519")) return key;
  if (!EVP_PKEY_is_a(key.get(), "RSA"))
    Throw(DkimErrors::kInvalidKey,
          path + ": a " + EVP_PKEY_get0_type_name(key.get()) + " key; DKIM takes RSA or Ed25519",
          errorDetail);
  const int bits = EVP_PKEY_get_bits(key.get());
  if (bits < static_cast<int>(kMinRsaBits))
    Throw(DkimErrors::kInvalidKey,
          path + ": an RSA key of " + std::to_string(bits) +
              " bits; DKIM needs at least 1024 (RFC 8301)",
          errorDetail);
  return key;
}

// A domain or selector: dot-separated labels of letters, digits and hyphens.
bool IsDomainLike(const std::string& text) {
  // An underscore passes too. Semicolons, white space and line ends do not, so a domain or
  // selector cannot break up the tag list it is put into.
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

bool IsFieldName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return c > 32 && c < 127 && c != ':'; });
}

// The names h= lists: every instance of each name the list gives, and one more for each
// further mention, which signs its absence.
std::vector<std::string> SignedNames(const std::vector<std::string>& wanted,
                                     const std::vector<std::string>& fields) {
  std::map<std::string, std::size_t> present;
  for (const std::string& field : fields) ++present[FieldName(field)];
  std::map<std::string, bool> mentioned;
  std::vector<std::string> names;
  for (const std::string& name : wanted) {
    const std::string lower = Lowercase(name);
    // A first mention yields as many entries as the message has such fields, possibly none; each
    // later mention yields exactly one. With one From, two To and no Cc, the list From, To, Cc,
    // From gives From, To, To, From. The last From has no field left to match, so a From added
    // later would break the signature.
    const std::size_t count = mentioned[lower] ? 1 : present[lower];
    mentioned[lower] = true;
    names.insert(names.end(), count, name);
  }
  return names;
}

// "DKIM-Signature: ..." folded between tags, with "b=" last and empty.
std::vector<std::string> UnsignedField(const std::vector<std::string>& tags,
                                       const std::vector<std::string>& names) {
  std::vector<std::string> lines{"DKIM-Signature:"};
  auto add = [&lines](const std::string& piece) {
    // A new line starts empty and then receives " " and the piece, so it begins with the space
    // that marks a continuation line.
    if (lines.back().size() + 1 + piece.size() > kFoldWidth) lines.emplace_back();
    lines.back() += " " + piece;
  };
  for (const std::string& tag : tags) add(tag + ";");
  std::string h = "h=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string piece = names[i] + (i + 1 < names.size() ? ":" : ";");
    // The list of names is split only after a colon. Each chunk stays within 74 characters, so
    // that with its leading space it fits a line of its own; only a single name longer than that
    // goes over.
    if (h.size() + piece.size() > kFoldWidth - 2) {
      add(h);
      h.clear();
    }
    h += piece;
  }
  add(h);
  // "b=" gets its own line at the end, so Sign can append the signature to the last line without
  // refolding what was signed.
  lines.emplace_back(" b=");
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "\r\n") + line;
  return joined;
}

// The raw 32-byte digest, or an empty string on failure, which SignBytes takes as an error.
std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// RFC 8463: Ed25519 signs the SHA-256 of the input, RSA the input with SHA-256.
bool SignBytes(EVP_PKEY* key, bool ed25519, const std::string& input, std::string& signature) {
  const std::string data = ed25519 ? Sha256(input) : input;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Ed25519 in OpenSSL takes no digest of its own, so null is passed here and the hashing is done
  // beforehand by Sha256.
  const EVP_MD* digest = ed25519 ? nullptr : EVP_sha256();
  DigestContext context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!context || data.empty() ||
      EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, bytes, data.size()) != 1)
    return false;
  signature.assign(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length, bytes,
                     data.size()) != 1)
    return false;
  signature.resize(length);
  return true;
}

}  // namespace

const std::vector<std::string>& DkimDefaultHeaders() {
  static const std::vector<std::string> names{
      "From",     "To",           "Cc",           "Subject",     "Date",       "Message-ID",
      "Reply-To", "MIME-Version", "Content-Type", "In-Reply-To", "References", "From"};
  return names;
}

// "Subject : Hello \r\n\tworld " becomes "subject:Hello world". No line end is added;
// SignatureInput adds it where one belongs.
std::string RelaxedHeaderField(std::string_view field) {
  const std::size_t colon = field.find(':');
  const std::string_view value =
      colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1);
  return FieldName(field) + ":" + CollapsedWhiteSpace(value);
}

// Unlike CollapsedWhiteSpace, this keeps a run at the start as one space: " \ta  b " becomes " a
// b". A run at the end is dropped, since a space is written only once another character follows,
// so a line of nothing but WSP becomes empty.
std::string RelaxedBodyLine(std::string_view line) {
  std::string canonical;
  canonical.reserve(line.size());
  bool space = false;
  for (char c : line) {
    if (IsWsp(c)) {
      space = true;
      continue;
    }
    if (space) canonical += ' ';
    space = false;
    canonical += c;
  }
  return canonical;
}

// ok stays false until the context is set up, and any later failure clears it for good.
struct DkimDigest::Hasher {
  DigestContext context{EVP_MD_CTX_new()};
  bool ok = false;
};

DkimDigest::DkimDigest() : hasher(std::make_unique<Hasher>()) {
  hasher->ok =
      hasher->context && EVP_DigestInit_ex(hasher->context.get(), EVP_sha256(), nullptr) == 1;
}

DkimDigest::~DkimDigest() = default;

void DkimDigest::Line(std::string_view line) {
  if (inBody) {
    // Most lines hold no run of WSP and no WSP at their end: they pass as they are.
    const bool plain = line.find("  ") == std::string_view::npos &&
                       line.find('\t') == std::string_view::npos &&
                       (line.empty() || line.back() != ' ');
    // The temporary string from RelaxedBodyLine lives only until BodyLine returns, so BodyLine
    // must hash the view at once and not keep it.
    return BodyLine(plain ? line : std::string_view(RelaxedBodyLine(line)));
  }
  if (line.empty()) {
    // The empty line that ends the header is part of neither the fields nor the body hash.
    inBody = true;
  } else if (IsWsp(line.front()) && !fields.empty()) {
    // A folded field is kept as one string with its line breaks, which RelaxedHeaderField drops
    // later. A continuation line with no field before it starts a field of its own, as there is no
    // last field to extend.
    fields.back().append("\r\n").append(line);
  } else {
    fields.emplace_back(line);
  }
}

// Empty lines are only counted, and hashed once a line with content follows, because relaxed form
// ignores those at the end of the body. The lines "a", "", "b", "" are hashed as "a\r\n\r\nb\r\n".
// A body of empty lines alone hashes as no bytes at all.
void DkimDigest::BodyLine(std::string_view canonical) {
  if (canonical.empty()) {
    ++emptyLines;
    return;
  }
  for (; emptyLines > 0; --emptyLines) Hash("\r\n");
  Hash(canonical);
  Hash("\r\n");
}

// Base64 lines hold no WSP: they are hashed as encoded, a block at a time.
void DkimDigest::Base64Lines(const char* data, std::size_t size, bool last) {
  if (!inBody) return MessageSink::Base64Lines(data, size, last);
  // The part that fills whole lines: at 57 bytes a line, 130 bytes give 114 here and leave 16.
  // Without last the remainder is not hashed, so such calls must pass a multiple of the line size.
  const std::size_t full = size / kBase64LineBytes * kBase64LineBytes;
  if (full > 0) {
    // This path bypasses BodyLine, so the empty lines held back there must be hashed first to keep
    // the body in order.
    for (; emptyLines > 0; --emptyLines) Hash("\r\n");
    scratch.resize(Base64LinesLength(full, false));
    EncodeBase64Lines(data, full, false, &scratch[0]);
    Hash(scratch);
  }
  if (!last) return;
  scratch.clear();
  AppendBase64(data + full, size - full, scratch);
  // With nothing left over, scratch is empty and BodyLine counts an empty line, matching the one a
  // sink writes in that case.
  BodyLine(scratch);
}

void DkimDigest::Hash(std::string_view bytes) {
  hasher->ok =
      hasher->ok && EVP_DigestUpdate(hasher->context.get(), bytes.data(), bytes.size()) == 1;
}

// Finishes the hash on the first call and keeps the Base64 text, so several signers can use one
// digest. No body line may be added afterwards. An empty result means that hashing failed.
const std::string& DkimDigest::BodyHash() {
  if (!bodyHash.empty() || !hasher->ok) return bodyHash;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(hasher->context.get(), digest, &length) != 1) {
    hasher->ok = false;
    return bodyHash;
  }
  AppendBase64(reinterpret_cast<const char*>(digest), length, bodyHash);
  return bodyHash;
}

// ed25519 is set once from the loaded key and decides both the a= tag and the way SignBytes signs,
// so the two cannot disagree.
struct DkimSigner::Key {
  KeyPointer key;
  bool ed25519 = false;
};

DkimSigner::DkimSigner(std::string domain, std::string selector, std::string keyFile,
                       std::vector<std::string> headers, std::string& errorDetail)
    : domain(std::move(domain)),
      selector(std::move(selector)),
      keyFile(std::move(keyFile)),
      headers(std::move(headers)),
      key(std::make_unique<Key>()) {
  // Settings are checked before the key file is opened, and before the default list is filled in;
  // CheckSettings therefore accepts an empty list.
  CheckSettings(errorDetail);
  // The parameters hide the members of the same name and have been moved from, so the members need
  // this-> here.
  if (this->headers.empty()) this->headers = DkimDefaultHeaders();
  key->key = LoadKey(this->keyFile, errorDetail);
  key->ed25519 = EVP_PKEY_is_a(key->key.get(), "ED25519");
}

// Defined here rather than in the class, since destroying or moving the key needs the full Key
// type. A signer that has been moved from has no key and must not sign.
DkimSigner::~DkimSigner() = default;
DkimSigner::DkimSigner(DkimSigner&&) noexcept = default;
DkimSigner& DkimSigner::operator=(DkimSigner&&) noexcept = default;

void DkimSigner::CheckSettings(std::string& errorDetail) const {
  if (!IsDomainLike(domain))
    Throw(DkimErrors::kInvalidSetting, "domain '" + domain + "'", errorDetail);
  if (!IsDomainLike(selector))
    Throw(DkimErrors::kInvalidSetting, "selector '" + selector + "'", errorDetail);
  bool from = false;
  for (const std::string& name : headers) {
    if (!IsFieldName(name))
      Throw(DkimErrors::kInvalidSetting, "header field name '" + name + "'", errorDetail);
    from = from || Lowercase(name) == "from";
  }
  if (!headers.empty() && !from)
    Throw(DkimErrors::kInvalidSetting, "the signed header fields must include From (RFC 6376)",
          errorDetail);
}

const char* DkimSigner::Algorithm() const {
  return key->ed25519 ? "ed25519-sha256" : "rsa-sha256";
}

// RFC 6376 section 3.7: the signed fields, each taken from the bottom up, then the signature's
// own field without its b= value and without a line end.
std::string DkimSigner::SignatureInput(const std::vector<std::string>& fields,
                                       const std::string& unsignedField) const {
  std::string input;
  std::map<std::string, std::size_t> taken;
  for (const std::string& name : SignedNames(headers, fields)) {
    const std::string lower = Lowercase(name);
    // The number of fields of this name already used. With two To fields, the first To in the list
    // takes the lower one and the second the upper one. A mention beyond the last field finds
    // nothing and adds nothing, which is how its absence is signed.
    std::size_t skip = taken[lower]++;
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
      if (FieldName(*field) != lower || skip-- > 0) continue;
      input += RelaxedHeaderField(*field) + "\r\n";
      break;
    }
  }
  // The signature's own field comes last and without a line end; verification rebuilds the same
  // bytes, so neither may change.
  return input + RelaxedHeaderField(unsignedField);
}

// Returns the field's lines without line ends. They must go out with their spaces as they are,
// because the signature covers the field itself in relaxed form.
std::vector<std::string> DkimSigner::Sign(DkimDigest& digest, std::time_t now,
                                          std::string& errorDetail) const {
  const std::vector<std::string>& fields = digest.HeaderFields();
  // DKIM requires From to be signed. Without this check, SignedNames would list From only as
  // absent, or not at all.
  if (std::none_of(fields.begin(), fields.end(),
                   [](const std::string& field) { return FieldName(field) == "from"; }))
    Throw(DkimErrors::kSigning, "the message has no From field", errorDetail);
  const std::string& bodyHash = digest.BodyHash();
  if (bodyHash.empty()) Throw(DkimErrors::kSigning, "hashing the body failed", errorDetail);
  const std::vector<std::string> tags{"v=1",
                                      std::string("a=") + Algorithm(),
                                      "c=relaxed/relaxed",
                                      "d=" + domain,
                                      "s=" + selector,
                                      "t=" + std::to_string(static_cast<long long>(now)),
                                      "bh=" + bodyHash};
  std::vector<std::string> lines = UnsignedField(tags, SignedNames(headers, fields));
  std::string signature;
  // The input is built while "b=" is still empty; the signature is added to the lines only
  // afterwards.
  if (!SignBytes(key->key.get(), key->ed25519, SignatureInput(fields, Joined(lines)), signature))
    Throw(DkimErrors::kSigning, std::string(Algorithm()) + " with " + keyFile + " failed",
          errorDetail);
  const std::string encoded = Base64(signature);
  // An Ed25519 signature of 64 bytes is 88 Base64 characters: 72 go after " b=" and 16 on a
  // continuation line. The folding inside the value does no harm, as white space in b= is ignored.
  for (std::size_t offset = 0; offset < encoded.size(); offset += kSignatureChunk) {
    if (offset > 0) lines.emplace_back(" ");
    lines.back() += encoded.substr(offset, kSignatureChunk);
  }
  return lines;
}

}  // namespace Velbrook
