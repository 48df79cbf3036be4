// What a server offers in its EHLO reply (RFC 5321 section 4.1.1.1), read once from it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "reply.h"

namespace Velbrook {

class Extensions {
 public:
  // Nothing offered, as after HELO.
  Extensions() = default;
  explicit Extensions(const Reply& ehlo);

  // The server was greeted with EHLO, and so may offer something.
  bool Extended() const { return extended; }
  // keyword, in upper case, is the first word of a line after the first, in any case.
  bool Offers(const std::string& keyword) const;
  // RFC 1870: the largest message the server takes, 0 where it declares none.
  std::size_t SizeLimit() const { return sizeLimit; }
  // The mechanisms of the "AUTH" line (or of its old "AUTH=" form), in upper case.
  const std::vector<std::string>& LoginMechanisms() const { return loginMechanisms; }

 private:
  bool extended = false;
  std::vector<std::string> keywords;  // upper case
  std::size_t sizeLimit = 0;
  std::vector<std::string> loginMechanisms;
};

}  // namespace Velbrook
