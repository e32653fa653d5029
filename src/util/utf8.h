#pragma once
// UTF-8 validity as the standard defines it: no overlong forms, no
// surrogates, nothing past U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace brivvo {

// Length (1 to 4) of the valid UTF-8 sequence that starts text[at], or 0 when
// the bytes there start none (a sequence cut by the end of text included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at = 0);

bool isValidUtf8(std::string_view text);

// The text with every byte that starts no valid sequence left out, one byte
// at a time, as a decoder resynchronises.
std::string removeInvalidUtf8(std::string_view text);

}  // namespace brivvo
