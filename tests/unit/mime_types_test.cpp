#include "message/mime_types.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Velbrook::ContentTypeFor;
using Velbrook::MimeTypeTable;
using Velbrook::ParseMimeTypes;

MimeTypeTable Parsed(const std::string& text) {
  std::istringstream in(text);
  return ParseMimeTypes(in);
}

TEST(MimeTypes, TheTableFirstThenTheBuiltInTypesThenOctetStream) {
  const MimeTypeTable table = Parsed(
      "# a comment line\n"
      "application/pdf\t\t\t\tpdf\n"
      "image/x-special png\n"
      "text/x-first dup\n"
      "text/x-second dup\n"
      "application/x-commented cmt # txt\n"
      "not-a-type bad\n"
      "application/x-no-extensions\n"
      "text/plain; charset=x weird\n");
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"report.pdf", "application/pdf"},
      {"REPORT.PDF", "application/pdf"},
      {"a.tar.pdf", "application/pdf"},
      {"logo.png", "image/x-special"},  // the system's table over the built-in one
      {"two.dup", "text/x-first"},
      {"c.cmt", "application/x-commented"},
      {"notes.txt", "text/plain"},  // built in: the comment hid it from the table
      {"photo.JPG", "image/jpeg"},
      {"x.bad", "application/octet-stream"},
      {"x.weird", "application/octet-stream"},
      {"no-extension", "application/octet-stream"},
      {"ends-in-dot.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeFor(c.name, table), c.type) << c.name;
}

TEST(MimeTypes, WithoutATableTheBuiltInTypesServe) {
  EXPECT_EQ(ContentTypeFor("a.pdf", MimeTypeTable{}), "application/pdf");
  EXPECT_EQ(ContentTypeFor("a.png", MimeTypeTable{}), "image/png");
  EXPECT_EQ(ContentTypeFor("a.xyz123", MimeTypeTable{}), "application/octet-stream");
}

}  // namespace
