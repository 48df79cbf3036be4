// Bytes that must not outlive their use: wiped before their memory is released.
#pragma once

#include <string.h>

#include <string>

namespace Velbrook {

class Secret {
 public:
  // The capacity is fixed up front, so the bytes are never copied to a new allocation.
  explicit Secret(std::size_t capacity) { value.reserve(capacity); }
  ~Secret() { explicit_bzero(&value[0], value.capacity()); }

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string& Value() { return value; }
  const std::string& Value() const { return value; }

 private:
  std::string value;
};

}  // namespace Velbrook
