#include "server/rules/hosts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "util/ascii.h"
#include "util/host_port.h"

namespace brivvo::server {
namespace {

bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::all_of(label.begin(), label.end(), [](unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '-';
  });
}

// Control characters and non-ASCII bytes of a Host are shown as '?', so a
// page never echoes bytes a terminal or a browser could misread.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 256)) out.push_back(c >= 0x20 && c < 0x7F ? char(c) : '?');
  return out;
}

}  // namespace

std::string hostWithoutPort(std::string_view host) {
  std::string_view name = splitHostPort(host).host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return asciiLower(name);
}

HostRoute routeHost(std::string_view hostHeader, std::string_view domain) {
  std::string host = hostWithoutPort(hostHeader);
  std::string base = hostWithoutPort(domain);
  if (host.empty() || base.empty()) return {};
  if (host == base) return {HostKind::service, {}};
  if (host.size() > base.size() + 1 &&
      host.compare(host.size() - base.size(), base.size(), base) == 0 &&
      host[host.size() - base.size() - 1] == '.') {
    std::string label = host.substr(0, host.size() - base.size() - 1);
    if (isLabel(label)) return {HostKind::tunnel, std::move(label)};
  }
  return {};
}

std::string tunnelHost(std::string_view name, std::string_view domain) {
  std::string host(name);
  host += '.';
  host += domain.substr(0, domain.rfind(':'));
  return host;
}

std::string publicUrl(std::string_view scheme, std::string_view name, std::string_view domain) {
  std::string url(scheme);
  url.append("://").append(name).append(".").append(domain);
  return url;
}

Page unknownHostPage(std::string_view host) {
  if (host.empty()) return {404, "404 Not Found\n\nThe request names no host.\n"};
  return {404, "404 Not Found\n\nNo tunnel is served at the host " + printable(host) + ".\n"};
}

Page noSuchTunnelPage(std::string_view name, std::string_view domain) {
  return {404, "404 Not Found\n\nThere is no tunnel at " + printable(name) + "." +
                   printable(domain) +
                   " (it may have ended; a new run of brivvo tunnel gets a new address).\n"};
}

bool isAddressHost(std::string_view host) {
  const HostAndPort split = splitHostPort(host);
  if (!split.wellFormed) return false;
  const std::string name(split.host);
  if (split.bracketed) {
    in6_addr v6{};
    return inet_pton(AF_INET6, name.c_str(), &v6) == 1;
  }
  in_addr v4{};
  return inet_pton(AF_INET, name.c_str(), &v4) == 1;
}

}  // namespace brivvo::server
