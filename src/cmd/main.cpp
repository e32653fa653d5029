#include "cmd/root.h"

int main(int argc, char** argv) { return brivvo::cmd::Execute(argc, argv); }
