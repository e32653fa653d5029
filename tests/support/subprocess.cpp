/*
 * Starts a child with posix_spawn, puts its stdout and stderr on two pipes and gathers what
 * arrives in out_ and err_. readLine, waitForOutput and wait each turn their timeout into one
 * fixed deadline and then loop over pump, the one place that reads the pipes, so output collected
 * by one call is there for the next. A descriptor of -1 marks a stream as ended, and reaped_ marks
 * a child whose pid must no longer be signalled.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace brivvo::testsupport {

const char* brivvoBinary() { return BRIVVO_BINARY; }
const char* brivvoServerBinary() { return BRIVVO_SERVER_BINARY; }

namespace {

std::runtime_error systemFailure(const std::string& what, int err) {
  return std::runtime_error(what + ": " + std::error_code(err, std::generic_category()).message());
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/brivvo-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw systemFailure("mkdtemp", errno);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have left read-only directories behind; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored)) {
      // The iterator enters a directory only on the next increment, so the rights added here are
      // in place before it tries to read the contents.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& relative) const { return path_ + "/" + relative; }

Environment minimalEnvironment(const std::string& home) {
  Environment env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = home;
  return env;
}

Subprocess::Subprocess(Options options) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw systemFailure("pipe", errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw systemFailure("pipe", err);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipes are close-on-exec. dup2 gives the child copies without that flag, so descriptors 1
  // and 2 are all it keeps of them.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }

  // The test process may ignore SIGPIPE or block signals (servers in the same
  // test do); the child must see them as a user's shell would.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t noSignals;
  sigemptyset(&noSignals);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStorage;
  argvStorage.push_back(options.program);
  argvStorage.insert(argvStorage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once the storage vector is complete, since a later push_back could
  // move the strings.
  for (auto& arg : argvStorage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStorage;
  for (const auto& [name, value] : options.env) envStorage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envStorage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int spawnError = ::posix_spawn(&pid_, options.program.c_str(), &actions, &attributes, argv.data(),
                                 envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are closed by now. If they stayed open, the reads in pump would never
  // see end of file.
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // posix_spawn returns its error number instead of setting errno. A throwing constructor gets no
  // destructor call, so the read ends are closed here.
  if (spawnError != 0) {
    closeFd(outFd_);
    closeFd(errFd_);
    pid_ = -1;
    throw systemFailure("spawn " + options.program, spawnError);
  }
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) killAndReap();
  closeFd(outFd_);
  closeFd(errFd_);
}

void Subprocess::sendSignal(int signal) {
  // Until it is reaped, an ended child still holds its pid; afterwards the number may belong to
  // another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

// Callers make sure that pid_ is a child not yet reaped: kill with -1 would reach every process
// the user may signal. The wait is repeated when a signal interrupts it.
void Subprocess::killAndReap() {
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &rawStatus_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// Returns true whenever a stream was open on entry, even if nothing was read, so callers must
// check the deadline themselves.
bool Subprocess::pump(std::chrono::steady_clock::time_point deadline) {
  struct Stream {
    int* fd;
    std::string* buffer;
  };
  Stream streams[] = {{&outFd_, &out_}, {&errFd_, &err_}};
  pollfd fds[2];
  nfds_t count = 0;
  Stream* polled[2];
  for (auto& stream : streams) {
    if (*stream.fd < 0) continue;
    fds[count] = {*stream.fd, POLLIN, 0};
    polled[count++] = &stream;
  }
  if (count == 0) return false;
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  int timeoutMs = static_cast<int>(std::max<std::int64_t>(0, remaining.count()));
  int ready = ::poll(fds, count, timeoutMs);
  if (ready < 0) {
    if (errno == EINTR) return true;
    throw systemFailure("poll", errno);
  }
  for (nfds_t i = 0; i < count; ++i) {
    // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
    // read of 0 bytes is what marks the end.
    if (fds[i].revents == 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
    if (n > 0) {
      polled[i]->buffer->append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closeFd(*polled[i]->fd);
    }
  }
  return true;
}

// The buffer is searched before the deadline is checked, so a line already read is returned even
// with a zero timeout. With "ab\ncd" buffered, the first call returns "ab" and moves lineStart_
// from 0 to 3; "cd" is held back until its line feed arrives.
std::optional<std::string> Subprocess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto end = out_.find('\n', lineStart_);
    if (end != std::string::npos) {
      std::string line = out_.substr(lineStart_, end - lineStart_);
      lineStart_ = end + 1;
      return line;
    }
    if (outFd_ < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(deadline);
  }
}

// Searches all stdout from the start, including lines readLine has already returned, so text seen
// earlier matches at once.
bool Subprocess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (out_.find(text) != std::string::npos) return true;
    if (outFd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    pump(deadline);
  }
}

ProcessResult Subprocess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessResult result;
  while (std::chrono::steady_clock::now() < deadline && pump(deadline)) {
  }
  // Closed pipes don't prove that the child has ended, so its exit is polled for every 10 ms until
  // the same deadline.
  while (!reaped_) {
    pid_t done = ::waitpid(pid_, &rawStatus_, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      break;
    }
    if (done < 0 && errno != EINTR) throw systemFailure("waitpid", errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      killAndReap();
      break;
    }
    ::usleep(10'000);
  }
  // Whatever the child wrote before it ended is still in the pipes; bounded,
  // since a process the child started may hold them open.
  auto drainDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < drainDeadline && pump(drainDeadline)) {
  }
  result.out = out_;
  result.err = err_;
  // A child ended by SIGKILL gives termSignal 9 and leaves exitStatus at -1; exit(3) gives
  // exitStatus 3 and leaves termSignal at 0.
  if (WIFEXITED(rawStatus_)) result.exitStatus = WEXITSTATUS(rawStatus_);
  if (WIFSIGNALED(rawStatus_)) result.termSignal = WTERMSIG(rawStatus_);
  return result;
}

ProcessResult runBrivvo(const std::vector<std::string>& args, const Environment& env,
                        std::chrono::milliseconds timeout) {
  Subprocess::Options options;
  options.args = args;
  options.env = env;
  Subprocess child(std::move(options));
  return child.wait(timeout);
}

}  // namespace brivvo::testsupport
