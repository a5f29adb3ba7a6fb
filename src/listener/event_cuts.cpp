#include "listener/event_cuts.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "listener/event_escape.h"
#include "listener/event_escape_sse2.h"

namespace qiv {
namespace {

std::size_t text_width(unsigned char c) { return escaped_text_width(c); }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

/// A byte of the content and where its escaped form starts.
struct Cursor {
    std::size_t source = 0;
    std::size_t escaped = 0;
};

#ifdef QIV_EVENTS_SSE2
std::size_t sum_of_bytes(__m128i v) {
    __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
    return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}

/// Moves `at`, at the start of 16 bytes whose escaped form does not end by
/// `target` and which grow by `growth` byte by byte, over those whose forms do.
void seek_in_block(Cursor& at, __m128i growth, std::size_t target) {
    // Where each byte's escaped form ends, counted from the block's start (at most 96).
    __m128i ends = _mm_add_epi8(growth, _mm_set1_epi8(1));
    ends = _mm_add_epi8(ends, _mm_slli_si128(ends, 1));
    ends = _mm_add_epi8(ends, _mm_slli_si128(ends, 2));
    ends = _mm_add_epi8(ends, _mm_slli_si128(ends, 4));
    ends = _mm_add_epi8(ends, _mm_slli_si128(ends, 8));
    const auto room = static_cast<char>(target - at.escaped);  // below the block's escaped size
    const auto beyond = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(ends, _mm_set1_epi8(room))));
    const auto whole = static_cast<std::size_t>(__builtin_ctz(beyond));  // bytes that end by the target
    alignas(16) unsigned char end_of[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(end_of), ends);
    at = {at.source + whole, at.escaped + (whole > 0 ? end_of[whole - 1] : 0)};
}
#endif

/// Moves `at` forward over whole bytes of `content` as long as the escaped form of
/// the next one ends at or before escaped offset `target`. Afterwards `at` is the
/// end of the content or the byte whose escaped form holds `target`.
void seek_escaped(Cursor& at, std::string_view content, std::size_t target) {
    const auto* p = reinterpret_cast<const unsigned char*>(content.data());
    const std::size_t n = content.size();
#ifdef QIV_EVENTS_SSE2
    const BlockGrowth blocks(Escape::text);
    auto growth = [&](std::size_t from) {
        return blocks.growth(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)), Escape::text);
    };
    while (at.source + 64 <= n) {
        alignas(16) __m128i block[4] = {growth(at.source), growth(at.source + 16), growth(at.source + 32),
                                        growth(at.source + 48)};
        // At most 5 per byte and block: the byte-wise sums stay below 256.
        const std::size_t window = sum_of_bytes(
            _mm_add_epi8(_mm_add_epi8(block[0], block[1]), _mm_add_epi8(block[2], block[3])));
        if (at.escaped + 64 + window <= target) {
            at = {at.source + 64, at.escaped + 64 + window};
            continue;
        }
        // The target falls in this window: skip the blocks that end by it, then
        // the bytes of the next. Without a branch on which block it is.
        const std::size_t ends[4] = {0, 16 + sum_of_bytes(block[0]), 32 + sum_of_bytes(block[0]) + sum_of_bytes(block[1]),
                                     48 + window - sum_of_bytes(block[3])};
        const std::size_t room = target - at.escaped;
        const std::size_t skipped = (ends[1] <= room) + (ends[2] <= room) + (ends[3] <= room);
        at = {at.source + 16 * skipped, at.escaped + ends[skipped]};
        seek_in_block(at, block[skipped], target);
        return;
    }
    while (at.source + 16 <= n) {
        const __m128i block = growth(at.source);
        const std::size_t next = at.escaped + 16 + sum_of_bytes(block);
        if (next > target) {
            seek_in_block(at, block, target);
            return;
        }
        at = {at.source + 16, next};
    }
#endif
    while (at.source < n) {
        const std::size_t next = at.escaped + text_width(p[at.source]);
        if (next > target) break;
        at = {at.source + 1, next};
    }
}

}  // namespace

std::vector<std::size_t> cut_escaped(std::string_view content, const PieceBudgets& budgets) {
    const auto* p = reinterpret_cast<const unsigned char*>(content.data());
    const std::size_t n = content.size();
    std::vector<std::size_t> cuts;
    cuts.reserve(n / budgets.continuation + 2);
    cuts.push_back(0);
    Cursor at;  // where the search for the next cut resumes
    for (;;) {
        const std::size_t start = cuts.back();
        const std::size_t target = start + (cuts.size() == 1 ? budgets.first : budgets.continuation);
        seek_escaped(at, content, target);
        if (at.source == n) {
            cuts.push_back(at.escaped);
            return cuts;
        }
        // The escaped byte at `target` is byte `offset` of the form of content byte `j`.
        std::size_t j = at.source;
        std::size_t offset = target - at.escaped;
        std::size_t end = target;
        // Back while the byte at `end` continues a character (only a byte that
        // escapes to itself can), but not back to the start.
        while (end > start && offset == 0 && is_continuation(p[j])) {
            --end;
            --j;
            offset = text_width(p[j]) - 1;
        }
        if (end == start) {
            // No character starts within the budget: the piece runs on to the end
            // of the character that crosses it.
            end = target;
            j = at.source;
            while (j < n && is_continuation(p[j])) {
                ++j;
                ++end;
            }
            offset = 0;
        }
        if (j > at.source) at = {j, end - offset};
        if (j == n) {
            cuts.push_back(end);
            return cuts;
        }
        cuts.push_back(end);
    }
}

std::string_view EscapedStream::bytes(std::size_t from, std::size_t to) {
    if (to > begin_ + held_) {
        // What is still wanted moves to the front, then the next stretches are escaped behind it.
        const std::size_t keep = begin_ + held_ - from;
        if (keep > 0) std::memmove(buffer_.get(), buffer_.get() + (from - begin_), keep);
        begin_ = from;
        held_ = keep;
        while (begin_ + held_ < to) {
            const std::size_t take = std::min(kStretch, size_ - escaped_);
            const std::size_t room = held_ + kMostEscapedWidth * take + kEscapeSlack;
            if (capacity_ < room) {
                const std::size_t capacity = std::max(room, 2 * capacity_);
                auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
                if (held_ > 0) std::memcpy(buffer.get(), buffer_.get(), held_);
                buffer_ = std::move(buffer);
                capacity_ = capacity;
            }
            char* end = escape_run(buffer_.get() + held_, source_ + escaped_, take, size_ - escaped_, Escape::text);
            held_ = static_cast<std::size_t>(end - buffer_.get());
            escaped_ += take;
        }
    }
    return {buffer_.get() + (from - begin_), to - from};
}

}  // namespace qiv
