// A long rendered line is cut without being laid out whole: the cuts are found on
// the unescaped content by summing what each byte escapes to, then the content is
// escaped a stretch at a time into a small buffer from which the pieces are
// copied into their part lines. Cuts are offsets into the escaped content (an
// entity such as "&amp;" can be cut between two parts).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "listener/event_parts.h"

namespace qiv {

/// The cuts of escape_text(`content`) into pieces of the given budgets, by the
/// rule split_ranges() applies to the escaped text: a piece ends where its budget
/// does unless that is inside a multi-byte character, which stays whole. Entities
/// are ASCII and every other byte escapes to itself, so the bytes inside a
/// character are the content's own. Returns the start of every piece, then the end.
std::vector<std::size_t> cut_escaped(std::string_view content, const PieceBudgets& budgets);

/// escape_text(content) made a stretch at a time, for reading from front to back.
class EscapedStream {
public:
    explicit EscapedStream(std::string_view content)
        : source_(reinterpret_cast<const unsigned char*>(content.data())), size_(content.size()) {}

    /// The escaped bytes from offset `from` to `to`; no call asks for bytes before
    /// the `from` of the call before it. Valid until the next call.
    std::string_view bytes(std::size_t from, std::size_t to);

private:
    // Small enough that its escaped form stays in the nearest caches until its
    // pieces are copied out.
    static constexpr std::size_t kStretch = 8 * 1024;

    const unsigned char* source_;
    std::size_t size_;
    std::size_t escaped_ = 0;  // content bytes escaped so far
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;  // escaped offset of the buffer's first byte
    std::size_t held_ = 0;   // escaped bytes in the buffer
};

}  // namespace qiv
