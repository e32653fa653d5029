#pragma once
// Runs a program (by default the built brivvo) as a child process for
// end-to-end tests: explicit argv and environment, stdout and stderr captured,
// every wait bounded by a deadline, signals delivered by PID. A child still
// running when its Subprocess is destroyed is killed and reaped, so a failing
// test never leaves one behind.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brivvo::testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string operator/(const std::string& relative) const;

 private:
  std::string path_;
};

using Environment = std::map<std::string, std::string>;

// PATH from the test's own environment plus HOME; nothing else is inherited,
// so proxy or BRIVVO_* variables of the developer's shell never leak in.
Environment minimalEnvironment(const std::string& home);

// The executables under test, as the build made them. Given by one unit only,
// so every other unit compiles the same wherever the build directory is.
const char* brivvoBinary();
const char* brivvoServerBinary();

struct ProcessResult {
  std::string out;
  std::string err;
  int exitStatus = -1;    // the status from exit(), or -1 when a signal ended it
  int termSignal = 0;     // the signal that ended it, or 0
  bool timedOut = false;  // the deadline passed and the child was killed
};

class Subprocess {
 public:
  struct Options {
    std::string program = brivvoBinary();
    std::vector<std::string> args;  // without the program name
    Environment env;
    std::string workingDir;  // empty: the test's own
  };

  // Starts the child with stdin from /dev/null, default signal dispositions
  // and an empty signal mask. Throws std::runtime_error if it cannot start.
  explicit Subprocess(Options options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void sendSignal(int signal);

  // The next whole line of stdout without its line feed, or nothing when the
  // stream ends or the timeout passes first. Stderr is drained meanwhile so the
  // child never blocks on it.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);

  // Reads until stdout so far contains `text`; true if it does in time.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);

  // Everything read so far.
  const std::string& outSoFar() const { return out_; }
  const std::string& errSoFar() const { return err_; }

  // Reads both streams to their end and reaps the child. If the timeout passes
  // first, kills it (SIGKILL) and marks the result timedOut.
  ProcessResult wait(std::chrono::milliseconds timeout);

 private:
  // Moves what is readable into the buffers, waiting until the deadline at
  // most; false when both streams have ended.
  bool pump(std::chrono::steady_clock::time_point deadline);
  void killAndReap();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t lineStart_ = 0;  // first byte of out_ not yet returned by readLine
  bool reaped_ = false;
  int rawStatus_ = 0;
};

// Runs brivvo with these arguments and environment to its end.
ProcessResult runBrivvo(const std::vector<std::string>& args, const Environment& env,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace brivvo::testsupport
