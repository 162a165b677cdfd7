// Error reporting shared by the lite back end and the NPU runner (each
// library compiles its own copy).
#pragma once

#include <memory>
#include <string>

namespace OS {
// Writes "ERROR! " + text to standard error, then throws std::runtime_error
// with the same "ERROR! " + text.
[[noreturn]] void errorMessage(const std::string& text);
// Writes text to standard error, then throws std::runtime_error(text).
[[noreturn]] void fail(const std::string& text);
}  // namespace OS
