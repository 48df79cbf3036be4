// Prints the options for the documentation that is generated at build time: the OPTIONS
// entries of velbrook-send(1), or with "words" or "value-words" the names that shell
// completion offers.
#include <cstring>
#include <iostream>

#include "tool/options.h"

int main(int argc, char** argv) {
  using namespace Velbrook::Tool;
  if (argc == 1)
    std::cout << OptionsManual();
  else if (argc == 2 && std::strcmp(argv[1], "words") == 0)
    std::cout << OptionsWords(false) << '\n';
  else if (argc == 2 && std::strcmp(argv[1], "value-words") == 0)
    std::cout << OptionsWords(true) << '\n';
  else {
    std::cerr << "usage: velbrook-options-manual [words|value-words]\n";
    return 1;
  }
  return std::cout.flush() ? 0 : 1;
}
