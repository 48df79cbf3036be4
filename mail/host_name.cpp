/*
 * Finds a dotted name for this host and derives a Message-ID domain from the greeting name.
 */
#include "mail/host_name.h"

#include <unistd.h>

#include <cstring>

namespace Velbrook {

std::string FullyQualifiedHostName() {
  char name[256] = {};
  // The spare zero byte keeps a truncated name terminated.
  if (gethostname(name, sizeof name - 1) != 0 || std::strchr(name, '.') == nullptr) return "";
  return name;
}

std::string MessageIdDomain(const std::string& heloName) {
  return heloName.empty() || heloName.front() == '[' ? "localhost" : heloName;
}

}  // namespace Velbrook
