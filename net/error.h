// What kind of failure each fixed error text names, declared beside the texts, so that a
// caller can tell a retry from a give-up without knowing every text.
#pragma once

namespace Velbrook {

enum class ErrorClass {
  kInvalidInput,    // what the caller asked to send cannot be sent as it is
  kUnreadableFile,  // an input file cannot be read
  kNoHost,          // the server's name does not exist
  kUnavailable,     // refused for good, or not there
  kTemporary,       // worth trying again later
  kRefusal,         // the server refused a step: for now (4xx) or for good (5xx)
  kLoginRefused,    // the server refused the login: for now (4xx) or for good
  kNoPermission,    // credentials may not be sent here
  kProtocol,        // the server broke the protocol
  kIO,              // the connection or a file failed
  kConfiguration,   // a setting is wrong
  kSystem,          // the operating system failed
  kInternal,        // the library was used wrongly
};

struct ClassifiedError {
  const char* text;
  ErrorClass errorClass;
};

}  // namespace Velbrook
