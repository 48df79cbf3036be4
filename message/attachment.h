// An attachment file: checked before anything is sent, then read in large blocks.
#pragma once

#include <cstddef>
#include <string>

#include "../net/error.h"

namespace Velbrook {

namespace AttachmentErrors {
inline constexpr char kUnreadable[] = "ERROR cannot read attachment";
inline constexpr char kReadFailed[] = "ERROR reading attachment";

inline constexpr ClassifiedError kClasses[] = {
    {kUnreadable, ErrorClass::kUnreadableFile},
    {kReadFailed, ErrorClass::kIO},
};
}  // namespace AttachmentErrors

class AttachmentFile {
 public:
  // Opens path, which must be a regular file; throws kUnreadable with the path and the reason
  // in the detail the caller passes.
  AttachmentFile(const std::string& path, std::string& detail);
  ~AttachmentFile();

  AttachmentFile(const AttachmentFile&) = delete;
  AttachmentFile& operator=(const AttachmentFile&) = delete;

  // Fills buffer, short only at the end of the file; throws kReadFailed on a read error, and
  // when the file turns out shorter or longer than it was when opened, since the message
  // would then carry something other than what was checked.
  std::size_t Read(char* buffer, std::size_t size, std::string& detail);
  // The size the file had when it was opened, which every read holds it to.
  std::size_t Size() const { return size; }

 private:
  [[noreturn]] void FailChanged(const char* how, std::string& detail) const;

  std::string path;
  int descriptor = -1;
  std::size_t size = 0;  // when opened
  std::size_t consumed = 0;
};

// The last component of a path; a slash and a backslash both separate.
std::string LastPathComponent(const std::string& path);

}  // namespace Velbrook
