#pragma once
// The command tree of brivvo and its entry point.

namespace brivvo::cmd {

// Parses the arguments, runs the selected command and gives the exit status.
int Execute(int argc, char** argv);

}  // namespace brivvo::cmd
