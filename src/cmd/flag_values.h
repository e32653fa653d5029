#pragma once
// Option value readers: the integer and switch forms the command line
// accepts, and the quoting used when a value is echoed in a message.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace brivvo::cmd {

// A signed 64-bit integer: optional sign, then decimal, or base 16 after 0x,
// base 8 after 0o or a leading 0, base 2 after 0b (prefix letters in either
// case). Single underscores may stand between digits or between the prefix
// and a digit. Fails with "invalid syntax" or "value out of range".
Expected<std::int64_t> parseInteger(std::string_view text);

// 1 t T true TRUE True / 0 f F false FALSE False; else "invalid syntax".
Expected<bool> parseSwitch(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters
// escaped, for echoing user input inside a message.
std::string quoted(std::string_view text);

}  // namespace brivvo::cmd
