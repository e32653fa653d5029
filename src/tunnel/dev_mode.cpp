#include "tunnel/tunnel.h"

namespace brivvo::tunnel {

// Placeholder until the HTTP client lands.
bool DetectDevMode(std::int64_t) { return false; }

}  // namespace brivvo::tunnel
