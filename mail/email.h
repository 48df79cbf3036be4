// One message: sender, recipients, subject, text lines and attachment paths. Every address
// is a bare address ("a@b" or "<a@b>") or one mailbox with a display name ("Name <a@b>"); a
// To or Cc entry may also be a group ("Team: a@b, Ann <c@d>;", or "undisclosed-recipients:;"),
// which the header names as a group and the envelope by its members.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Velbrook {

// The texts a message's fields, or the name the session greets with, are refused with before
// anything is sent; their classes are in smtp.h, beside the session's other texts.
namespace SmtpErrors {
inline constexpr char kInvalidSender[] = "ERROR invalid sender address";
inline constexpr char kInvalidRecipient[] = "ERROR invalid recipient address";
inline constexpr char kInvalidSubject[] = "ERROR invalid subject";
inline constexpr char kInvalidHeloName[] = "ERROR invalid HELO name";
inline constexpr char kNoRecipients[] = "ERROR message has no recipients";
}  // namespace SmtpErrors

class SpooledText;
class DkimDigest;

// What MAIL FROM declares of a message before it is sent.
struct MessageFigures {
  std::size_t size = 0;   // octets with CR LF line ends, before dot-stuffing (RFC 1870)
  bool eightBit = false;  // some byte is 0x80 or above (RFC 6152)
  // Every line ends in CR LF: the file's bytes are the message's, and BDAT can take them as
  // they are (RFC 3030).
  bool wireForm = false;
  // Some line begins with ".": DATA must double it (RFC 5321 section 4.5.2).
  bool leadingDots = true;
  // Where the pass that took the figures digested the message too, for its DKIM signatures
  // (message/dkim.h).
  std::shared_ptr<DkimDigest> dkim;
};

// A file the HTML shows, such as an image, named there as "cid:" and its Content-ID.
struct InlinePart {
  std::string path;
  std::string contentId;  // without angle brackets; empty: the file's name
  std::string type;       // empty: from the file's name
};

class EMail {
 public:
  EMail(std::string from, std::string to, std::string subject);
  EMail(std::string from, std::string to, std::string subject, std::string line);
  EMail(std::string from, std::string to, std::string subject, std::list<std::string> lines);
  EMail(std::string from, std::list<std::string> toList, std::string subject);
  EMail(std::string from, std::list<std::string> toList, std::string subject, std::string line);
  EMail(std::string from, std::list<std::string> toList, std::string subject,
        std::list<std::string> lines);

  void AddRecipient(std::string address);
  void AddCopyRecipient(std::string address);
  void AddBlindCopyRecipient(std::string address);
  void AddReplyTo(std::string address);
  // A header field of the caller's, "Name: value".
  void AddHeader(std::string field);
  void AddAttachment(std::string path);
  // An attachment whose Content-Type is type, such as "application/pdf", rather than the
  // type its name gives.
  void AddTypedAttachment(std::string path, std::string type);
  void AddInlinePart(std::string path, std::string contentId = "", std::string type = "");
  void operator+=(std::string line);

  std::string from;
  std::list<std::string> recipients;
  std::list<std::string> blindCopyRecipients;
  std::string subject;
  std::list<std::string> text;
  std::list<std::string> attachments;
  std::list<std::string> copyRecipients;  // Cc
  std::list<std::string> replyTo;
  std::list<std::string> headers;  // written after the addresses, before Subject
  // The charset of a text outside ASCII, such as "ISO-8859-1"; empty: UTF-8 where the text is
  // that, else unknown-8bit (RFC 1428), which claims nothing.
  std::string charset;
  // Where set, the text, held in a file rather than in lines (message/spool.h): text is not read.
  std::shared_ptr<const SpooledText> spooledText;
  // An HTML body. With a text the two go as alternatives, the text first; where text and
  // spooledText are both empty, the HTML goes alone.
  std::string html;
  // Parts the HTML refers to, sent with it as multipart/related (RFC 2387).
  std::list<InlinePart> inlineParts;
  // An attachment's Content-Type, by its path, where it is not to come from the file's name
  // (/etc/mime.types, else a few built-in types, else application/octet-stream).
  std::map<std::string, std::string> attachmentTypes;
  // The envelope's sender (MAIL FROM) where it is not from: "" or "<>" for the null path.
  std::optional<std::string> envelopeFrom;
};

}  // namespace Velbrook
