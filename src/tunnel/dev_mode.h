#pragma once
// The development-server probe's parts, open to tests: the probe with a
// chosen time limit and the text rules it applies to the page.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brivvo::tunnel {

inline constexpr std::chrono::milliseconds kDevProbeTimeout{3000};
inline constexpr std::size_t kDevProbeBodyLimit = 0x10000;

// DetectDevMode with its time limit given (the public one uses 3 s).
bool DetectDevMode(std::int64_t localPort, std::chrono::milliseconds timeout);

// Whether a page (already valid UTF-8) carries a development marker.
bool hasDevMarker(std::string_view page);

}  // namespace brivvo::tunnel
