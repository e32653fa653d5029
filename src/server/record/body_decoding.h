#pragma once
// Recorded bodies decoded from their Content-Encoding, for the dashboard to
// show what a compressed body says. Free of I/O.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace brivvo::server {

struct DecodedBody {
  std::string encoding;   // as the header named it, e.g. "gzip" or "gzip, br"
  protocol::Bytes bytes;  // at most the limit
  // The whole encoded input decoded to its end within the limit. False when
  // the recording held only the body's first bytes, or the limit was reached.
  bool complete = false;
};

// Decodes `body` by a Content-Encoding value: gzip (x-gzip), deflate (with or
// without its zlib wrapper) and br, several in a list applied last first;
// identity is skipped. Nothing when an encoding is unknown, the value names
// none, or the data is not what it claims; a body that is only cut short
// decodes as far as it goes. The output never exceeds `limit` bytes,
// whatever the input claims to expand to.
std::optional<DecodedBody> decodeContent(protocol::ByteView body, std::string_view contentEncoding,
                                         std::size_t limit);

}  // namespace brivvo::server
