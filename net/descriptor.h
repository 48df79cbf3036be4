// An open file descriptor, closed with its owner.
#pragma once

#include <unistd.h>

#include <utility>

namespace Velbrook {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) : descriptor(descriptor) {}
  ~Descriptor() {
    if (descriptor >= 0) ::close(descriptor);
  }
  Descriptor(Descriptor&& other) noexcept : descriptor(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(descriptor, other.descriptor);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return descriptor; }
  // Hands the descriptor to the caller, who closes it.
  int Release() { return std::exchange(descriptor, -1); }

 private:
  int descriptor = -1;
};

}  // namespace Velbrook
