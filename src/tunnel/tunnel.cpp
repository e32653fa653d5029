#include "tunnel/tunnel.h"

namespace brivvo::tunnel {

// Placeholder until the server link lands.
struct Tunnel::Impl {};

Tunnel::Tunnel() : impl_(std::make_unique<Impl>()) {}
Tunnel::~Tunnel() = default;

std::shared_ptr<Tunnel> Tunnel::NewTunnel(std::int64_t, std::string) {
  return std::shared_ptr<Tunnel>(new Tunnel());
}
void Tunnel::SetAPIKey(std::string) {}
void Tunnel::SetHostHeaderRewrite(bool) {}
void Tunnel::SetTCPMode(bool) {}
void Tunnel::SetDevMode(bool) {}
std::int64_t Tunnel::GetTCPPort() const { return 0; }
Expected<std::string> Tunnel::Connect(const std::string&) { return Error{"not implemented"}; }
Expected<void> Tunnel::Run() { return {}; }

}  // namespace brivvo::tunnel
