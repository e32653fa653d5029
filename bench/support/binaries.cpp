#include "support/binaries.h"

namespace brivvo::bench {

// Given to this unit only, so the benchmarks themselves compile the same
// wherever the build directory is.
const char* brivvoBinary() { return BRIVVO_BINARY; }
const char* brivvoServerBinary() { return BRIVVO_SERVER_BINARY; }

}  // namespace brivvo::bench
