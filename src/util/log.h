#pragma once
// The diagnostics logger: one line per call on standard error, behind the
// local date and time ("2006/01/02 15:04:05 "). Safe from any thread; lines
// never interleave.

#include <string_view>

namespace brivvo::log {

// Writes "<date> <time> <message>\n" as one write.
void Printf(std::string_view message);

}  // namespace brivvo::log
