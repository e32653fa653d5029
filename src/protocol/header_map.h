#pragma once
// A multi-valued header map: header name -> values in order. std::map keeps
// names in ascending byte order, which is the order the JSON writer needs.

#include <map>
#include <string>
#include <vector>

namespace brivvo::protocol {

using HeaderMap = std::map<std::string, std::vector<std::string>>;

}  // namespace brivvo::protocol
