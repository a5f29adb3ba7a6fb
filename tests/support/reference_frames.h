// A frame built whole: what write_message() sends in pieces, for the tests,
// fuzzers and benchmarks that hand frames to a listener themselves or check the
// codec against it. Nothing the product runs calls these.
#pragma once

#include <string>
#include <string_view>

namespace qiv {

/// Body + "\n" for an empty sender, else "__REPLY_TO__:{sender}\n{body}\n".
std::string wire_text(std::string_view sender, std::string_view body);

/// The 4-byte big-endian length followed by the wire text.
std::string encode_frame(std::string_view sender, std::string_view body);

}  // namespace qiv
