#include "cmd/root.h"

namespace brivvo::cmd {

// Placeholder until the command line lands.
int Execute(int, char**) { return 0; }

}  // namespace brivvo::cmd
