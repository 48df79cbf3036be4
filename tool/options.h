// The options of velbrook-send, in one list that the parser, --help and the documentation read.
#pragma once

#include <string>
#include <vector>

#include "tool/arguments.h"

namespace Velbrook::Tool {

struct Option {
  char shortName;         // '\0' where there is none
  const char* longName;   // without its "--"
  const char* valueName;  // null for an option that takes no value
  const char* description;
  // Stores the value (empty for a flag); false with error set where the value is unfit.
  bool (*apply)(const std::string& value, Arguments& arguments, std::string& error);
};

const std::vector<Option>& Options();

// "  -v, --verbose          trace ..." lines for --help, wrapped to 80 columns.
std::string OptionsHelp();

// The same as a Markdown table, as the README shows it.
std::string OptionsTable();

// The same as man(7) ".TP" entries for the OPTIONS section of velbrook-send(1).
std::string OptionsManual();

// The options' names, "-v --verbose --timeout ...", for shell completion; with valuesOnly
// only those that take a value.
std::string OptionsWords(bool valuesOnly);

}  // namespace Velbrook::Tool
