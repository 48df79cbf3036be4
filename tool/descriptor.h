// An open file descriptor, closed with its owner.
#pragma once

#include <unistd.h>

namespace Velbrook::Tool {

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor(descriptor) {}
  ~Descriptor() {
    if (descriptor >= 0) ::close(descriptor);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return descriptor; }

 private:
  int descriptor;
};

}  // namespace Velbrook::Tool
