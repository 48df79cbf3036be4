// The Content-Type of a file by its name: the system's table (/etc/mime.types), else a few
// common types built in, else application/octet-stream.
#pragma once

#include <istream>
#include <string>
#include <unordered_map>

namespace Velbrook {

// Lower-case extension (without the dot) to type.
using MimeTypeTable = std::unordered_map<std::string, std::string>;

// The lines of a mime.types file: "type ext ext...", '#' starting a comment. An extension
// named twice keeps its first type.
MimeTypeTable ParseMimeTypes(std::istream& in);

// The type of a file named name in table, else in the built-in table, else
// "application/octet-stream". The extension is what follows the last dot, of any case.
std::string ContentTypeFor(const std::string& name, const MimeTypeTable& table);

// As above with the system's table, read once, on the first call; no file means none.
std::string ContentTypeFor(const std::string& name);

}  // namespace Velbrook
