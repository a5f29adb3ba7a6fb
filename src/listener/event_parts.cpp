/*
 * Divides a line that is too long for a limit into part lines and builds their opening tags.
 * piece_budgets() takes the markup's share off the limit, split_ranges() cuts the content to what
 * remains, and PartHeads measures and writes the tag for a zero-based part index. The first part
 * alone carries the attributes, so it has its own budget and head size.
 */
#include "listener/event_parts.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace qiv {
namespace {

// The first part line also carries the attribute text and one more separator.
constexpr std::size_t kFirstPartOverhead = 56;
// Below this a split would produce mostly markup; such a line is printed whole.
constexpr std::size_t kMinPieceBudget = 32;

constexpr std::uint64_t kPartIdMultiplier = 0x9E3779B97F4A7C15ULL;

constexpr std::string_view kPartOpen = "<EVENT-PART seq=\"";
constexpr std::string_view kPartId = "\" id=\"";

// The end of the text counts as a boundary, which also keeps the read below in range.
bool is_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) {
        return true;
    }
    return (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

// Plain unsigned subtraction would wrap to a huge budget and pass the minimum check in
// piece_budgets().
std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

std::size_t decimal_digits(std::size_t value) {
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

}  // namespace

// With a limit of 200, attributes of 112 bytes leave the first piece 200 - 168 = 32, just enough;
// one byte more gives nullopt.
std::optional<PieceBudgets> piece_budgets(std::string_view attributes, std::size_t limit) {
    PieceBudgets budgets{saturating_sub(limit, attributes.size() + kFirstPartOverhead),
                         saturating_sub(limit, kPartOverhead)};
    if (budgets.first < kMinPieceBudget || budgets.continuation < kMinPieceBudget) {
        return std::nullopt;
    }
    return budgets;
}

// The ranges are contiguous and cover the content; empty content gives none. The continuation
// budget must be above zero or the loop may stop advancing. cut_escaped() follows the same rule,
// so the two have to change together.
std::vector<ByteRange> split_ranges(std::string_view content, std::size_t first_budget,
                                    std::size_t continuation_budget) {
    std::vector<ByteRange> ranges;
    ranges.reserve(content.size() / std::max<std::size_t>(continuation_budget, 1) + 2);
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t budget = ranges.empty() ? first_budget : continuation_budget;
        std::size_t end = std::min(start + budget, content.size());
        if (end < content.size()) {
            // Backs up to the start of the character the budget would cut: "aéb" with a budget of
            // 2 ends its first piece at 1, before the two-byte é.
            while (end > start && !is_char_boundary(content, end)) {
                --end;
            }
            // No character fits, so the piece exceeds its budget to stay whole: a four-byte
            // character with a budget of 2 ends at 4.
            if (end == start) {
                end = std::min(start + budget, content.size());
                while (end < content.size() && !is_char_boundary(content, end)) {
                    ++end;
                }
            }
        }
        ranges.push_back({start, end});
        start = end;
    }
    return ranges;
}

std::string make_part_id() {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    std::uint64_t seed = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
    // Only the low 32 bits are kept. The multiplier is odd, so clock readings that differ in their
    // low 32 bits give different ids.
    auto low = static_cast<std::uint32_t>(seed * kPartIdMultiplier);
    constexpr char kHex[] = "0123456789abcdef";
    std::string id(8, '0');
    for (int i = 7; i >= 0; --i) {
        id[static_cast<std::size_t>(i)] = kHex[low & 0xF];
        low >>= 4;
    }
    return id;
}

PartHeads::PartHeads(std::size_t count, std::string_view attributes)
    : count_(std::to_string(count)), id_(make_part_id()), attributes_(attributes) {}

// Must match write() byte for byte. Index 0 of 12 parts without attributes takes 17 + 1 + 1 + 2 +
// 6 + 8 + 2 = 37.
std::size_t PartHeads::size(std::size_t index) const {
    std::size_t size = kPartOpen.size() + decimal_digits(index + 1) + 1 + count_.size() + kPartId.size() +
                       id_.size() + 2;  // closing quote and '>'
    if (index == 0 && !attributes_.empty()) size += 1 + attributes_.size();
    return size;
}

// Checks no bounds and adds no terminator: `out` needs room for size(index) bytes.
char* PartHeads::write(char* out, std::size_t index) const {
    auto put = [&](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    put(kPartOpen);
    const std::size_t digits = decimal_digits(index + 1);
    // Remainders come lowest digit first, so the number is filled in from the right.
    for (std::size_t k = digits, number = index + 1; k-- > 0; number /= 10) {
        out[k] = static_cast<char>('0' + number % 10);
    }
    out += digits;
    *out++ = '/';
    put(count_);
    put(kPartId);
    put(id_);
    *out++ = '"';
    if (index == 0 && !attributes_.empty()) {
        *out++ = ' ';
        put(attributes_);
    }
    *out++ = '>';
    return out;
}

}  // namespace qiv
