/*
 * Strips one enclosing bracket pair; a lone "<" is too short and stays.
 */
#include "mail/address.h"

namespace Velbrook {

std::string BareAddress(const std::string& address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
    return address.substr(1, address.size() - 2);
  return address;
}

}  // namespace Velbrook
