/*
 * Keeps the settings record on disk as a two-key YAML file. Loading asks the replaceable path
 * function for the location, reads the whole file, parses it and fills in a default server
 * address. Saving turns the record back into text and swaps it in through a temporary file.
 * Failures travel back as Expected errors carrying the operation, the path and the system's
 * reason, or the YAML position. The path function is the only changeable state shared between
 * calls.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <system_error>

#include "util/escape.h"
#include "util/utf8.h"

namespace brivvo::config {

const char kDefaultServerURL[] = BRIVVO_DEFAULT_SERVER;

namespace {

constexpr const char* kConfigDirName = ".brivvo";
constexpr const char* kConfigFileName = "config.yaml";

// The error number is passed in rather than read here, so callers must capture errno before any
// cleanup call can overwrite it.
Error osError(std::string_view operation, const std::string& path, int err) {
  return Error{std::string(operation) + " " + path + ": " +
               std::error_code(err, std::generic_category()).message()};
}

// mkdir -p with an explicit mode: std::filesystem would create with 0777.
Expected<void> makeDirectories(const std::filesystem::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return osError("mkdir", dir.string(), ENOTDIR);
  }
  // Parents are created first. The recursion stops at a directory that exists, at a root (its own
  // parent) or at a single relative name, which has no parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = makeDirectories(dir.parent_path());
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // The stat below may change errno, so the mkdir failure is saved first.
    int err = errno;
    // Lost a race with another process creating it: fine if it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return osError("mkdir", dir.string(), err);
  }
  return {};
}

Expected<std::string> defaultConfigFilePath() {
  auto dir = GetConfigDir();
  if (!dir) return dir.error();
  return (std::filesystem::path(*dir) / kConfigFileName).string();
}

// Words a YAML reader would resolve to null, a boolean or a number rather than
// a string; such values need quotes to read back unchanged.
bool resolvesToNonString(std::string_view value) {
  // Built once, on the first call. The match must cover the whole value: "1_000" and "1:30" match
  // and get quoted, while "12a" does not.
  static const std::regex kSpecial(
      "~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE"
      "|on|On|ON|off|Off|OFF|<<|="
      // integers in every base, and the sexagesimal form
      "|[-+]?(0[bB][01_]+|0[oO][0-7_]+|0[xX][0-9a-fA-F_]+|[0-9][0-9_]*)"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"
      // floats
      "|[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      // timestamps
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?");
  return std::regex_match(value.begin(), value.end(), kSpecial);
}

// True for the code points that change meaning in a plain scalar: line
// breaks and the byte order mark.
bool breaksPlainScalar(std::string_view sequence) {
  return sequence == "\xc2\x85" || sequence == "\xe2\x80\xa8" || sequence == "\xe2\x80\xa9" ||
         sequence == "\xef\xbb\xbf";
}

// The empty check must come first, because front() and back() need at least one character.
bool canBePlain(std::string_view value) {
  if (value.empty()) return false;
  if (value.front() == ' ' || value.back() == ' ') return false;
  // These characters count only in first place: "-b" is quoted, "a-b" stays plain.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(value.front()) != std::string_view::npos) {
    return false;
  }
  if (value.back() == ':') return false;
  if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < value.size();) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) return false;
    std::size_t length = utf8SequenceLength(value, i);
    // A zero length must return here: besides forcing quotes, it would leave i unchanged and the
    // loop would never end.
    if (length == 0 || breaksPlainScalar(value.substr(i, length))) return false;
    i += length;
  }
  return !resolvesToNonString(value);
}

// Null would also come out as "a scalar"; both callers deal with null before asking.
const char* kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a scalar";
  }
}

// Takes the scalar's text without converting it, so an unquoted 123 arrives as "123". A key with
// no value is null and gives an empty string.
Expected<std::string> readStringField(const YAML::Node& node, std::string_view key) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) {
    return Error{"cannot decode " + std::string(kindName(node)) + " into the string field " +
                 std::string(key)};
  }
  return node.Scalar();
}

Error yamlError(const YAML::Exception& e) {
  if (e.mark.is_null()) return Error{"yaml: " + e.msg};
  return Error{"yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
               std::to_string(e.mark.column + 1) + ": " + e.msg};
}

Expected<std::string> readWholeFile(const std::string& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Only an absent file is reported through `missing`; a permission failure, say, stays an error
    // and is not mistaken for default settings.
    if (err == ENOENT) {
      missing = true;
      return std::string();
    }
    return osError("open", path, err);
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// write may accept only part of the text: if 60 of 100 bytes go out, the next round sends the
// other 40. The descriptor stays open for the caller to close.
Expected<void> writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::function<Expected<std::string>()> configFilePath = defaultConfigFilePath;

Expected<std::string> GetConfigDir() {
  const char* home = std::getenv("HOME");
  // With an empty HOME the path would be relative, and the directory would be created wherever the
  // program happens to run.
  if (home == nullptr || *home == '\0') return Error{"$HOME is not defined"};
  std::filesystem::path dir = (std::filesystem::path(home) / kConfigDirName).lexically_normal();
  auto made = makeDirectories(dir);
  if (!made) return made.error();
  return dir.string();
}

Config Default() { return Config{kDefaultServerURL, ""}; }

std::string encodeScalar(std::string_view value) {
  return canBePlain(value) ? std::string(value) : doubleQuoted(value, QuoteStyle::yaml);
}

std::string encodeConfig(const Config& config) {
  return "server_url: " + encodeScalar(config.ServerURL) +
         "\ntoken: " + encodeScalar(config.Token) + "\n";
}

Expected<Config> decodeConfig(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return yamlError(e);
  }
  Config config;
  if (!root.IsDefined() || root.IsNull()) return config;
  if (!root.IsMap()) {
    return Error{"cannot decode " + std::string(kindName(root)) + " into the configuration"};
  }
  for (const auto& member : root) {
    if (!member.first.IsScalar()) continue;
    const std::string& key = member.first.Scalar();
    // Maps a known key to the member it fills; a null pointer marks a key to skip.
    std::string* field = key == "server_url" ? &config.ServerURL
                         : key == "token"    ? &config.Token
                                             : nullptr;
    if (field == nullptr) continue;
    auto value = readStringField(member.second, key);
    if (!value) return value.error();
    *field = std::move(*value);
  }
  return config;
}

Expected<Config> Load() {
  auto path = configFilePath();
  if (!path) return path.error();
  bool missing = false;
  auto text = readWholeFile(*path, missing);
  if (!text) return text.error();
  if (missing) return Default();
  auto config = decodeConfig(*text);
  if (!config) return config.error();
  // Covers a file that exists but names no server. Saving the loaded record then writes the
  // default address out explicitly.
  if (config->ServerURL.empty()) config->ServerURL = kDefaultServerURL;
  return config;
}

// Writes only the record's two keys, so other keys and comments in the old file are lost.
Expected<void> Save(const Config& config) {
  auto path = configFilePath();
  if (!path) return path.error();
  std::filesystem::path target(*path);
  // A bare file name has no parent, so the current directory is used. The temporary file must
  // share the target's directory because rename cannot cross file systems.
  std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  // The new text goes to a private temporary file in the same directory and
  // replaces the old file by rename, so readers see either the whole old file
  // or the whole new one, and the token is never readable by others.
  std::string tempPath = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp replaces the trailing X characters in place, so tempPath afterwards holds the real
  // name that the cleanup and rename need.
  int fd = ::mkstemp(tempPath.data());
  if (fd < 0) return osError("open", *path, errno);
  auto fail = [&](Error error) -> Expected<void> {
    ::close(fd);
    ::unlink(tempPath.c_str());
    return error;
  };
  // Unlike the mode given at creation, fchmod is not filtered by the umask.
  if (::fchmod(fd, 0600) != 0) return fail(osError("chmod", *path, errno));
  auto written = writeAll(fd, encodeConfig(config), *path);
  if (!written) return fail(written.error());
  // The data is flushed before the rename, so the final name is not given to contents still
  // waiting to be written.
  if (::fsync(fd) != 0) return fail(osError("write", *path, errno));
  // From here on `fail` must not be used, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tempPath.c_str());
    return osError("write", *path, err);
  }
  if (::rename(tempPath.c_str(), path->c_str()) != 0) {
    int err = errno;
    ::unlink(tempPath.c_str());
    return osError("rename", *path, err);
  }
  return {};
}

}  // namespace brivvo::config
