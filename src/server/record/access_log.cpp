/*
 * Builds the log text of one finished request, as a plain line or as a JSON object. Both cut the
 * target at its first question mark and print the duration in milliseconds from whole
 * microseconds.
 */
#include "server/record/access_log.h"

#include <cstdio>

#include "util/escape.h"
#include "util/log.h"

namespace brivvo::server {
namespace {

// The backslash is escaped too, so a visitor's literal "\x20" cannot pass for an escaped space.
// Bytes are taken as unsigned: "é" in UTF-8 gives \xC3\xA9, where a signed char would print as a
// longer, negative number.
void appendSafe(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c > 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // Four characters and the terminating null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out.append(escaped);
    }
  }
}

}  // namespace

std::string formatAccessLine(const AccessRecord& record) {
  std::string line = "access ";
  appendSafe(line, record.tunnel.empty() ? "-" : record.tunnel);
  line.push_back(' ');
  appendSafe(line, record.method.empty() ? "-" : record.method);
  line.push_back(' ');
  // Without a question mark find gives npos, and substr then keeps the whole target.
  std::string_view path = record.target.substr(0, record.target.find('?'));
  appendSafe(line, path.empty() ? "-" : path);
  char tail[96];
  // 12045 microseconds print as 12.045ms; the padding to three digits keeps the 045.
  auto micros = record.duration.count();
  std::snprintf(tail, sizeof tail, " %d %lld.%03lldms %lluB", record.status,
                static_cast<long long>(micros / 1000), static_cast<long long>(micros % 1000),
                static_cast<unsigned long long>(record.bytes));
  line.append(tail);
  return line;
}

std::string formatAccessJson(const AccessRecord& record) {
  std::string line = log::JsonLineStart("info", "access");
  // Every member brings its own leading comma, so the line's start must already hold one.
  auto member = [&](std::string_view name, std::string_view value) {
    line.append(",\"").append(name).append("\":");
    appendJsonString(line, value);
  };
  member("tunnel", record.tunnel.empty() ? "-" : record.tunnel);
  member("visitor", record.visitor);
  member("method", record.method);
  member("path", record.target.substr(0, record.target.find('?')));
  char tail[128];
  const auto micros = record.duration.count();
  std::snprintf(tail, sizeof tail, ",\"status\":%d,\"bytes\":%llu,\"duration_ms\":%lld.%03lld}",
                record.status, static_cast<unsigned long long>(record.bytes),
                static_cast<long long>(micros / 1000), static_cast<long long>(micros % 1000));
  line.append(tail);
  return line;
}

}  // namespace brivvo::server
