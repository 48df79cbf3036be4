// Every fixed error text of the library, with its class.
#pragma once

#include <vector>

#include "../net/error.h"

namespace Velbrook {

// Each table of texts and classes the library declares, in one list.
const std::vector<ClassifiedError>& AllErrors();

// The class of a thrown text, found by which text it is; kInternal for a text of no table.
ErrorClass ClassOf(const char* text);

}  // namespace Velbrook
