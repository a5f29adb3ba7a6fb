// Escaping for event lines: attribute values and message text, with the five
// characters (and, in text, line feeds) that would break a line replaced by
// entities. Writers that lay lines out in their own buffers escape in place with
// escaped_size() and escape_run().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qiv {

std::string escape_attr(std::string_view text);
std::string escape_text(std::string_view text);

enum class Escape { attribute, text };

/// What each byte grows by when escaped (0: copied as it is).
constexpr std::array<std::uint8_t, 256> escape_growth_table(Escape mode) {
    std::array<std::uint8_t, 256> growth{};
    growth['&'] = 4;  // &amp;
    growth['<'] = 3;  // &lt;
    growth['>'] = 3;  // &gt;
    growth['"'] = 5;  // &quot;
    if (mode == Escape::text) growth['\n'] = 3;  // <br>
    return growth;
}
inline constexpr auto kTextEscapeGrowth = escape_growth_table(Escape::text);

/// How many bytes byte `c` of a message's text becomes once escaped.
constexpr std::size_t escaped_text_width(unsigned char c) { return 1 + kTextEscapeGrowth[c]; }

/// The widest escaped form of one byte ("&quot;").
inline constexpr std::size_t kMostEscapedWidth = 6;

/// Bytes escape_run() may write past the end it returns (whole 16-byte stores of
/// a run, an 8-byte store of an entity): the next write covers them.
inline constexpr std::size_t kEscapeSlack = 32;

/// The length of `text` once escaped.
std::size_t escaped_size(std::string_view text, Escape mode);

/// Writes `n` bytes from `p` escaped at `out` and returns the end. Needs room for
/// the escaped bytes and kEscapeSlack more. `readable` (at least `n`) bytes from
/// `p` may be read: where 32 more than a window's 64 can be, the runs between
/// escaped bytes are copied by 16-byte loads from the text itself.
char* escape_run(char* out, const unsigned char* p, std::size_t n, std::size_t readable, Escape mode);

}  // namespace qiv
