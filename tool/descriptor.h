// An open file descriptor, closed with its owner.
#pragma once

#include "net/descriptor.h"

namespace Velbrook::Tool {

using Velbrook::Descriptor;

}  // namespace Velbrook::Tool
