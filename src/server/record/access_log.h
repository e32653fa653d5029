#pragma once
// The access log line of one public request. Free of I/O.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brivvo::server {

struct AccessRecord {
  std::string_view tunnel;  // the tunnel's name, or "-" when the request reached none
  std::string_view method;
  std::string_view target;  // as received; only its path is logged
  int status = 0;
  std::chrono::microseconds duration{0};
  std::uint64_t bytes = 0;   // response body bytes sent
  std::string_view visitor;  // the public client's address
};

// "access <tunnel> <method> <path> <status> <ms>ms <bytes>B". The query is
// left out, since it often carries tokens; bytes that could break the line or
// fool a terminal are written as \xNN.
std::string formatAccessLine(const AccessRecord& record);

// The same as one JSON object for log stacks: {"time":...,"level":"info",
// "event":"access","tunnel":...,"visitor":...,"method":...,"path":...,
// "status":N,"bytes":N,"duration_ms":N.NNN}, the query left out as above.
std::string formatAccessJson(const AccessRecord& record);

}  // namespace brivvo::server
