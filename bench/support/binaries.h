#pragma once
// The executables the benchmarks run, as the build made them.

namespace brivvo::bench {

const char* brivvoBinary();
const char* brivvoServerBinary();

}  // namespace brivvo::bench
