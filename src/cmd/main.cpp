#include "cmd/root.h"
#include "util/memory.h"

int main(int argc, char** argv) {
  brivvo::keepFreedMemoryForReuse();
  return brivvo::cmd::Execute(argc, argv);
}
