#include "protocol/json_writer.h"

#include <algorithm>
#include <cstdint>

#include "protocol/header_rules.h"
#include "util/stable_sort.h"

namespace brivvo::protocol {
std::string writeStringObject(std::vector<std::pair<std::string, std::string>> members) {
  // The loop below skips a name equal to the last one written, so duplicates must be adjacent, and
  // stability makes the first one given win: a=1, a=2 gives {"a":"1"}.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  const std::string* previous = nullptr;
  for (const auto& [name, value] : members) {
    if (previous && *previous == name) continue;
    if (previous) out.push_back(',');
    appendJsonString(out, name);
    out.push_back(':');
    appendJsonString(out, value);
    previous = &name;
  }
  out.push_back('}');
  return out;
}

void appendHeaderMap(std::string& out, const HeaderMap& headers) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, values] : headers) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, name);
    out += ":[";
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (k) out.push_back(',');
      appendJsonString(out, values[k]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

void appendHeaderLines(std::string& out, std::span<const HeaderLine> lines) {
  struct Named {
    std::string_view name;  // canonical: the line's own, or one in `recased`
    std::size_t line;
  };
  std::vector<Named> order;
  order.reserve(lines.size());
  // Reserved whole, so the names viewed in it never move.
  std::vector<std::string> recased;
  recased.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    order.push_back({canonicalHeaderKeyIn(lines[i].first, recased), i});
  }
  // Stable: the values of one name keep their line order.
  stableSort(order.begin(), order.end(),
             [](const Named& a, const Named& b) { return a.name < b.name; });
  std::size_t length = 2;
  for (const HeaderLine& line : lines) length += line.first.size() + line.second.size() + 8;
  out.reserve(out.size() + length);
  out.push_back('{');
  for (std::size_t i = 0; i < order.size(); ++i) {
    const bool sameName = i > 0 && order[i].name == order[i - 1].name;
    if (sameName) {
      out.push_back(',');
    } else {
      if (i > 0) out += "],";
      appendJsonString(out, order[i].name);
      out += ":[";
    }
    appendJsonString(out, lines[order[i].line].second);
  }
  if (!order.empty()) out.push_back(']');
  out.push_back('}');
}

std::string writeHeaderLines(std::span<const HeaderLine> lines) {
  std::string out;
  appendHeaderLines(out, lines);
  return out;
}

std::string writeHeaderMap(const HeaderMap& headers) {
  std::string out;
  appendHeaderMap(out, headers);
  return out;
}

std::string writeErrorObject(std::string_view message) {
  std::string out = "{\"error\":";
  appendJsonString(out, message);
  out.push_back('}');
  return out;
}

}  // namespace brivvo::protocol
