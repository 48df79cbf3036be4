/*
 * Finds a type by the extension of a file name, in a given table or the system's, then in the
 * built-in one. Both ParseMimeTypes and ContentTypeFor lower the case of extensions, and the
 * lookup depends on that: a table filled by other means needs lower-case keys. The system and
 * built-in tables are made on first use and kept for the life of the process.
 */
#include "message/mime_types.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace Velbrook {

namespace {

constexpr char kSystemTable[] = "/etc/mime.types";
constexpr char kUnknownType[] = "application/octet-stream";

std::string Lowered(std::string text) {
  // The parameter is an unsigned char because tolower is undefined for negative values, which a
  // plain char of 0x80 or above can have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Where the system has no table, or no entry, the types mail clients show inline or with
// their own icon.
const MimeTypeTable& BuiltInTable() {
  static const MimeTypeTable kTable = {
      {"txt", "text/plain"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"xml", "application/xml"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"ics", "text/calendar"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"eml", "message/rfc822"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"odt", "application/vnd.oasis.opendocument.text"},
  };
  return kTable;
}

const MimeTypeTable& SystemTable() {
  // Initialized once, even with several threads calling; a later change to the file is not seen
  // until the process restarts.
  static const MimeTypeTable kTable = [] {
    std::ifstream in(kSystemTable);
    return in ? ParseMimeTypes(in) : MimeTypeTable{};
  }();
  return kTable;
}

// A type is "major/minor", each part of token characters (RFC 2045 section 5.1).
bool IsTypeName(const std::string& type) {
  const std::size_t slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(type[i]);
    if (i == slash) continue;
    // The slash is in the list, so a second one is refused: "a/b/c" is no type. Control bytes,
    // spaces, DEL and 8-bit bytes are refused too.
    if (c <= ' ' || c >= 0x7f || std::string("()<>@,;:\\\"/[]?=").find(c) != std::string::npos)
      return false;
  }
  return true;
}

}  // namespace

MimeTypeTable ParseMimeTypes(std::istream& in) {
  MimeTypeTable table;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string type;
    if (!(words >> type) || !IsTypeName(type)) continue;
    // emplace leaves an existing entry alone, which is what keeps the first type of an extension.
    for (std::string extension; words >> extension;) table.emplace(Lowered(extension), type);
  }
  return table;
}

std::string ContentTypeFor(const std::string& name, const MimeTypeTable& table) {
  // Only the last dot counts: "a.tar.GZ" is looked up as "gz". "README" and "name." have no
  // extension and get the unknown type without a lookup.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return kUnknownType;
  const std::string extension = Lowered(name.substr(dot + 1));
  for (const MimeTypeTable* source : {&table, &BuiltInTable()}) {
    const auto found = source->find(extension);
    if (found != source->end()) return found->second;
  }
  return kUnknownType;
}

std::string ContentTypeFor(const std::string& name) {
  return ContentTypeFor(name, SystemTable());
}

}  // namespace Velbrook
