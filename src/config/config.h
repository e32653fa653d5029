#pragma once
// The user's settings: the server address and the auth token, kept in
// ~/.brivvo/config.yaml. Used from the main thread only.

#include <functional>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace brivvo::config {

// The tunnel service the client uses when neither BRIVVO_SERVER nor the
// configuration names one; fixed when the program is built.
extern const char kDefaultServerURL[];

struct Config {
  std::string ServerURL;
  std::string Token;
  bool operator==(const Config&) const = default;
};

// $HOME/.brivvo, created (mode 0755, parents too) if it is missing.
Expected<std::string> GetConfigDir();

// The server address set to the default, no token.
Config Default();

// Reads the file; a missing file gives Default() and creates nothing but the
// directory. An empty server_url falls back to the default address.
Expected<Config> Load();

// Replaces the whole file (mode 0600) through a temporary file and a rename.
Expected<void> Save(const Config& config);

// Where Load and Save find the file. Replaceable so tests can point the store
// elsewhere; the default is GetConfigDir() + "/config.yaml".
extern std::function<Expected<std::string>()> configFilePath;

// The file's text for a record: both keys, server_url first, each value plain
// when it reads back as the same string and double-quoted otherwise.
std::string encodeConfig(const Config& config);

// Reads a YAML mapping; other keys are ignored, missing keys leave fields
// empty, an empty document gives empty fields. A list or a non-null scalar at
// the top is an error.
Expected<Config> decodeConfig(std::string_view text);

// The YAML text of one scalar value, quoted only when needed.
std::string encodeScalar(std::string_view value);

}  // namespace brivvo::config
