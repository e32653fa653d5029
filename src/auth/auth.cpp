/*
 * Makes tokens from 16 bytes of kernel randomness, leaves their text form and its check to the
 * protocol layer, and stores a token by changing one field of the loaded configuration.
 */
#include "auth/auth.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "config/config.h"
#include "protocol/token_form.h"

namespace brivvo::auth {

namespace {

[[noreturn]] void failNoRandomness(int err) {
  std::fprintf(stderr, "brivvo: cannot read random bytes for a token: %s\n",
               std::error_code(err, std::generic_category()).message().c_str());
  std::exit(1);
}

}  // namespace

std::string formatToken(const std::array<std::uint8_t, 16>& bytes) {
  return protocol::formatToken(bytes);
}

std::string GenerateToken() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for, so after 10 of 16 the next pass asks for 6
  // at offset 10.
  while (filled < bytes.size()) {
    // Blocks only until the kernel's pool is first initialised, never after.
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      failNoRandomness(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  return formatToken(bytes);
}

bool ValidateToken(std::string_view token) { return protocol::isTokenForm(token); }

Expected<void> SaveToken(const std::string& token) {
  auto loaded = config::Load();
  // A failed load ends here, so Save never runs with settings that were not read.
  if (!loaded) return loaded.error();
  loaded->Token = token;
  return config::Save(*loaded);
}

}  // namespace brivvo::auth
