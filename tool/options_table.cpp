// Prints the options as the README's Markdown table, so the documentation cannot drift from
// the parser.
#include <iostream>

#include "tool/options.h"

int main() {
  std::cout << Velbrook::Tool::OptionsTable();
  return std::cout.flush() ? 0 : 1;
}
