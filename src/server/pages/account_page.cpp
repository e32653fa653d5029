// The account page: how tokens work and, with API keys, the live tunnels a
// key registered. A wrong key counts as a guess against the visitor's
// address.

#include <chrono>
#include <vector>

#include "server/pages/page_answers.h"
#include "server/pages/page_handlers.h"
#include "server/registry/service.h"

namespace brivvo::server::pages_detail {

namespace asio = boost::asio;

asio::awaitable<PageOutcome> serveAccount(std::shared_ptr<Service> service,
                                          const PageRequest& request, PageConnection& connection) {
  const ServiceView view = serviceView(*service, request);
  const ApiKeys* keys = service->apiKeys();
  if (isRead(request) || (request.method == "POST" && !keys)) {
    co_return co_await html(connection, 200, accountPage(view, AccountResult::form, {}), kNoStore);
  }
  if (request.method != "POST") co_return co_await methodNotAllowed(connection, "GET, HEAD, POST");

  const auto now = std::chrono::steady_clock::now();
  if (auto wait = service->guesses().blocked(request.peerAddress, now)) {
    co_return co_await tooManyGuesses(connection, *wait, true);
  }
  const std::string key = formValue(request.body, "api_key").value_or("");
  if (key.empty() || !keys->allows(key)) {
    service->guesses().failed(request.peerAddress, now);
    co_return co_await html(connection, 403, accountPage(view, AccountResult::refused, {}),
                            kNoStore);
  }
  std::vector<AccountTunnel> tunnels;
  for (const auto& record : service->records().liveWithApiKey(key)) {
    const TunnelFacts& facts = record->facts();
    // The key's holder registered these tunnels, so the page may show their
    // dashboard links; it is answered to a POST and never stored.
    tunnels.push_back(AccountTunnel{facts.name, facts.publicUrl, facts.localPort, facts.registered,
                                    "/dashboard?token=" + facts.projectId});
  }
  co_return co_await html(connection, 200, accountPage(view, AccountResult::listed, tunnels),
                          kNoStore);
}

}  // namespace brivvo::server::pages_detail
