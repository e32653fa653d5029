/*
 * Spawns a program with its output sent to a file, polls that file until its text matches a
 * pattern, and reads a process's memory from procfs. The file links the steps: the path given to
 * start is the one to give waitFor. start returns the bare pid and nothing here waits for the
 * child to exit, so that is left to the caller.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brivvo::bench {

using namespace std::chrono_literals;

pid_t start(const std::vector<std::string>& args, const std::string& outFile,
            const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment(env);
  // Inherited entries go after the added ones: glibc's getenv takes the first match, so an added
  // value wins over an inherited one.
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is full, since growth could move the strings.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Rereads the whole file each round; one that does not exist yet reads as empty.
std::string waitFor(const std::string& file, const std::regex& pattern) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch match;
    if (std::regex_search(text, match, pattern)) return match[1];
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("nothing like the expected line in " + file);
}

double residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel reports kB, and stod stops at the unit: 20480 kB gives 20.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::string binary(const char* variable, const char* fallback) {
  const char* set = std::getenv(variable);
  return set != nullptr ? set : fallback;
}

}  // namespace brivvo::bench
