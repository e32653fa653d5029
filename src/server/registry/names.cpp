// Names clients ask for: the service's own and the operator's that nobody
// gets, the reservations API keys make by using a name, and the file under
// --state-dir that keeps them across restarts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "server/link/close_codes.h"
#include "server/registry/service.h"
#include "util/hex.h"

namespace brivvo::server {
namespace {

NameReservations::Seconds secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch())
      .count();
}

bool serviceName(std::string_view name, const ServerOptions& options) {
  return std::find(std::begin(kServiceNames), std::end(kServiceNames), name) !=
             std::end(kServiceNames) ||
         std::find(options.reservedNames.begin(), options.reservedNames.end(), name) !=
             options.reservedNames.end();
}

// Writes `text` to `path` so that a reader finds the old file or the new
// one whole, never a part: a file beside it, flushed to the disk, renamed
// over it. Only the service's user may read it.
void replaceFile(const std::string& path, const std::string& text) {
  const std::string next = path + ".new";
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + next + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      throw std::runtime_error("cannot write " + next + ": " + why);
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(next.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot replace " + path + ": " + std::strerror(errno));
  }
}

}  // namespace

std::optional<LinkRefusal> Service::nameRefusal(const Registration& registration) const {
  const std::string& name = registration.name;
  if (name.empty()) return std::nullopt;
  if (serviceName(name, options_)) {
    return LinkRefusal{"the name " + name + " is reserved", kClosePolicy};
  }
  // Without API keys nobody owns a name: it is anyone's while it is free.
  if (!apiKeys()) return std::nullopt;
  const Sha256Digest key = sha256(registration.apiKey);
  auto refused =
      namesUsed_ ? names_.fixedRefusal(name, key) : names_.refusal(name, key, secondsNow());
  if (refused) return LinkRefusal{*refused, kClosePolicy};
  return std::nullopt;
}

bool Service::nameKept(std::string_view name) const {
  return serviceName(name, options_) || (apiKeys() && names_.kept(name, secondsNow()));
}

void Service::nameUsed(const TunnelLink& link) {
  const Registration& registration = link.registration();
  const std::string& name = link.name();
  if (registration.name.empty() || name.empty() || !apiKeys() || registration.apiKey.empty()) {
    return;
  }
  if (namesUsed_) {
    const Sha256Digest key = sha256(registration.apiKey);
    if (!names_.fixedFor(name, key)) namesUsed_(name, hexOf(key));
    return;
  }
  const auto now = secondsNow();
  names_.prune(now);
  if (names_.use(name, sha256(registration.apiKey), now)) saveNames();
}

std::string Service::namesFile() const {
  return options_.stateDir.empty() ? std::string() : options_.stateDir + "/names.json";
}

void Service::loadNames() {
  if (apiKeys_) {
    names_.setFixed(apiKeys_->names());
    for (const std::string& bad : apiKeys_->badNames()) {
      log::Printf("--api-keys: \"" + bad + "\" is not a valid name; left out");
    }
  }
  if (options_.clustered()) {
    if (apiKeys_) log::Printf("names reserved by API keys are kept in the cluster's Redis");
    return;
  }
  const std::string path = namesFile();
  if (path.empty()) {
    if (apiKeys_) {
      log::Printf("names reserved by API keys last as long as this process (no --state-dir)");
    }
    return;
  }
  if (::mkdir(options_.stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("--state-dir: cannot create " + options_.stateDir + ": " +
                             std::strerror(errno));
  }
  std::ifstream file(path, std::ios::binary);
  if (file) {
    std::ostringstream text;
    text << file.rdbuf();
    if (auto loaded = names_.load(text.str()); !loaded) {
      throw std::runtime_error("--state-dir: " + path + " is damaged (" + loaded.error().message +
                               "); move it away to start without its reservations");
    }
  }
  names_.prune(secondsNow());
  log::Printf("names reserved by API keys are kept in " + path + " (" +
              std::to_string(names_.size()) + " now)");
}

void Service::saveNames() {
  const std::string path = namesFile();
  if (path.empty()) return;
  try {
    replaceFile(path, names_.save());
  } catch (const std::exception& error) {
    // The reservation holds while the service runs; the next change tries
    // the file again.
    log::Printf(std::string("names not saved: ") + error.what());
  }
}

}  // namespace brivvo::server
