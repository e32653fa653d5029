#pragma once
// A multi-valued header map: header name -> values in order. std::map keeps
// names in ascending byte order, which is the order the JSON writer needs.
// Nearly every header has one value: it is kept inside the map's node, so a
// header costs no allocation beyond its node and strings too long to be kept
// inline.

#include <boost/container/small_vector.hpp>
#include <map>
#include <string>

namespace brivvo::protocol {

using HeaderValues = boost::container::small_vector<std::string, 1>;
using HeaderMap = std::map<std::string, HeaderValues>;

}  // namespace brivvo::protocol
