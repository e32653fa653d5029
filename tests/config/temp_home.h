/*
 * Test fixture that snapshots the process-wide state a configuration test can disturb: HOME,
 * BRIVVO_SERVER, the configFilePath hook and the umask. SetUp saves all four and TearDown writes
 * them back, while the static helpers create and inspect files. A derived fixture that overrides
 * either method has to call this one's version too.
 */
#pragma once
// Points HOME (and the configuration store) at a fresh temporary directory
// for one test and puts everything back afterwards, failed test or not.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "config/config.h"
#include "support/subprocess.h"

namespace brivvo::testsupport {

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHome_ = getEnv("HOME");
    savedServer_ = getEnv("BRIVVO_SERVER");
    savedPath_ = config::configFilePath;
    // umask returns the mask it replaces, so one call both saves the old one and fixes 022, under
    // which a file created with 0666 gets 0644.
    savedUmask_ = ::umask(022);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("BRIVVO_SERVER");
  }

  void TearDown() override {
    restore("HOME", savedHome_);
    restore("BRIVVO_SERVER", savedServer_);
    config::configFilePath = savedPath_;
    ::umask(savedUmask_);
  }

  std::string configDir() const { return home_ / ".brivvo"; }
  std::string configFile() const { return home_ / ".brivvo/config.yaml"; }

  static bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }

  static unsigned permissions(const std::string& path) {
    struct stat info {};
    // 0xFFFF has bits outside 07777, so a failed stat never equals a real mode.
    if (::stat(path.c_str(), &info) != 0) return 0xFFFF;
    return info.st_mode & 07777;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The path needs a slash, and only its last directory level is created. chmod sets the mode
  // exactly, whatever the umask.
  static void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
    ::chmod(path.c_str(), mode);
  }

  TempDir home_;

 private:
  static std::optional<std::string> getEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::optional<std::string> savedHome_;
  std::optional<std::string> savedServer_;
  std::function<Expected<std::string>()> savedPath_;
  mode_t savedUmask_ = 022;
};

}  // namespace brivvo::testsupport
