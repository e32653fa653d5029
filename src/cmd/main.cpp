#include <sys/resource.h>

#include "cmd/root.h"
#include "util/memory.h"

namespace {

// Every relayed stream holds a descriptor, and a busy tunnel holds many:
// the soft limit (often 1024) goes up to what the system allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  brivvo::keepFreedMemoryForReuse();
  raiseDescriptorLimit();
  return brivvo::cmd::Execute(argc, argv);
}
