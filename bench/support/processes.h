#pragma once
// The service and the client as processes of a bench's own: started with
// their output in a file, waited for by a line they print, measured.

#include <sys/types.h>

#include <regex>
#include <string>
#include <vector>

namespace brivvo::bench {

// Starts args[0] with `env` added, standard output and error to `outFile`.
pid_t start(const std::vector<std::string>& args, const std::string& outFile,
            const std::vector<std::string>& env);
// The first group of `pattern` once `file` holds a match (within 15 s).
std::string waitFor(const std::string& file, const std::regex& pattern);
// The process's resident memory.
double residentMiB(pid_t pid);
// The environment's `variable` when set, else `fallback`.
std::string binary(const char* variable, const char* fallback);

}  // namespace brivvo::bench
