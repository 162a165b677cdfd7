/*
 * Prints a message to standard error and throws it as std::runtime_error, so callers need no
 * return afterwards.
 */
#include "OS.h"

#include <iostream>
#include <stdexcept>

namespace OS {

void errorMessage(const std::string& text) {
  const std::string message = "ERROR! " + text;
  std::cerr << message << std::endl;
  throw std::runtime_error(message);
}

void fail(const std::string& text) {
  std::cerr << text << std::endl;
  throw std::runtime_error(text);
}

}  // namespace OS
