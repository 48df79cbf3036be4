// The library reports errors by throwing const char* texts.
#pragma once

#include <string>

namespace VelbrookTest {

constexpr char kNothingThrown[] = "(nothing thrown)";

template <class Action>
std::string ThrownText(Action&& action) {
  try {
    action();
  } catch (const char* text) {
    return text;
  }
  return kNothingThrown;
}

}  // namespace VelbrookTest
