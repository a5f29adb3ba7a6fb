#include "listener/events.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/console.h"

#if defined(__x86_64__) || defined(_M_X64)
#define QIV_EVENTS_SSE2 1
#include <emmintrin.h>
#endif

namespace qiv {
namespace {

constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";
constexpr std::string_view kPulsePrefix = "TIMED PULSE (";
constexpr std::string_view kWorkingPerchNotice = "[WORKING_PERCH_NOTICE]";
constexpr std::string_view kEventClose = "</EVENT>";

// Bytes every part line needs besides its piece: the part template's fixed text,
// the 8-digit part id and up to 8 digits of part number and count.
constexpr std::size_t kPartOverhead = 55;
// The first part line also carries the attribute text and one more separator.
constexpr std::size_t kFirstPartOverhead = 56;
// Below this a split would produce mostly markup; such a line is printed whole.
constexpr std::size_t kMinPieceBudget = 32;

constexpr std::uint64_t kPartIdMultiplier = 0x9E3779B97F4A7C15ULL;

enum class Escape { attribute, text };

// One pass gives the same result as the ordered replacement passes: no
// replacement produces a character that a later pass would rewrite. Text without
// those characters is copied in runs, so a long body escapes at memory speed.

// What each byte grows by when escaped (0: copied as it is).
constexpr std::array<std::uint8_t, 256> growth_table(Escape mode) {
    std::array<std::uint8_t, 256> growth{};
    growth['&'] = 4;   // &amp;
    growth['<'] = 3;   // &lt;
    growth['>'] = 3;   // &gt;
    growth['"'] = 5;   // &quot;
    if (mode == Escape::text) growth['\n'] = 3;  // <br>
    return growth;
}
constexpr auto kAttributeGrowth = growth_table(Escape::attribute);
constexpr auto kTextGrowth = growth_table(Escape::text);

constexpr std::string_view replacement(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return "<br>";
    }
}

#ifdef QIV_EVENTS_SSE2
// Per byte of a 16-byte block: how much it grows, and the mask of bytes that grow.
struct BlockGrowth {
    __m128i amp, lt, gt, quot, lf;
    explicit BlockGrowth(Escape mode)
        : amp(_mm_set1_epi8('&')),
          lt(_mm_set1_epi8('<')),
          gt(_mm_set1_epi8('>')),
          quot(_mm_set1_epi8('"')),
          // A byte no text holds after the comparison: the attribute escape leaves line feeds alone.
          lf(_mm_set1_epi8(mode == Escape::text ? '\n' : '&')) {}
    __m128i special(__m128i v) const {
        return _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot))),
                            _mm_cmpeq_epi8(v, lf));
    }
    __m128i growth(__m128i v, Escape mode) const {
        __m128i g = _mm_and_si128(_mm_cmpeq_epi8(v, amp), _mm_set1_epi8(4));
        g = _mm_or_si128(g, _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_set1_epi8(3)));
        g = _mm_or_si128(g, _mm_and_si128(_mm_cmpeq_epi8(v, quot), _mm_set1_epi8(5)));
        if (mode == Escape::text) g = _mm_or_si128(g, _mm_and_si128(_mm_cmpeq_epi8(v, lf), _mm_set1_epi8(3)));
        return g;
    }
};
#endif

/// The length of `text` once escaped.
std::size_t escaped_size(std::string_view text, Escape mode) {
    const auto& table = mode == Escape::text ? kTextGrowth : kAttributeGrowth;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t size = n;
    std::size_t i = 0;
#ifdef QIV_EVENTS_SSE2
    const BlockGrowth blocks(mode);
    // Byte-wise sums of at most 5 per block stay below 256 for 51 blocks.
    constexpr std::size_t kBlocksPerSum = 51;
    while (i + 16 <= n) {
        __m128i sums = _mm_setzero_si128();
        for (std::size_t k = 0; k < kBlocksPerSum && i + 16 <= n; ++k, i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            sums = _mm_add_epi8(sums, blocks.growth(v, mode));
        }
        __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
        size += static_cast<std::size_t>(_mm_cvtsi128_si32(total)) +
                static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
    }
#endif
    for (; i < n; ++i) size += table[p[i]];
    return size;
}

// Each byte's escaped form padded to 8 bytes, so that a byte is escaped by one
// 8-byte store and a step of its length, without a branch.
struct EntityTable {
    std::array<std::array<char, 8>, 256> bytes{};
    std::array<std::uint8_t, 256> length{};
};

constexpr EntityTable entity_table(Escape mode) {
    EntityTable table;
    for (int c = 0; c < 256; ++c) {
        std::string_view form = growth_table(mode)[static_cast<std::size_t>(c)] == 0
                                    ? std::string_view()
                                    : replacement(static_cast<char>(c));
        if (form.empty()) {
            table.bytes[static_cast<std::size_t>(c)][0] = static_cast<char>(c);
            table.length[static_cast<std::size_t>(c)] = 1;
        } else {
            for (std::size_t k = 0; k < form.size(); ++k) table.bytes[static_cast<std::size_t>(c)][k] = form[k];
            table.length[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(form.size());
        }
    }
    return table;
}
constexpr EntityTable kAttributeEntities = entity_table(Escape::attribute);
constexpr EntityTable kTextEntities = entity_table(Escape::text);

constexpr std::size_t kMostEscapedWidth = 6;  // "&quot;"

// Bytes escape_run() may write past the end it returns (whole 16-byte stores of
// a run, an 8-byte store of an entity): the next write covers them.
constexpr std::size_t kEscapeSlack = 32;

/// Writes `n` bytes from `p` escaped at `out` and returns the end. Needs room for
/// the escaped bytes and kEscapeSlack more. `readable` (at least `n`) bytes from
/// `p` may be read: where 32 more than a window's 64 can be, the runs between
/// escaped bytes are copied by 16-byte loads from the text itself.
char* escape_run(char* out, const unsigned char* p, std::size_t n, std::size_t readable, Escape mode) {
    const EntityTable& table = mode == Escape::text ? kTextEntities : kAttributeEntities;
    std::size_t i = 0;
#ifdef QIV_EVENTS_SSE2
    const BlockGrowth blocks(mode);
    auto copy16 = [](char* to, const unsigned char* from) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    };
    // Windows of 64 bytes, each run between escaped bytes copied by 16-byte loads
    // from the text itself: a run may read up to 96 bytes past its window's start.
    constexpr std::size_t kWindow = 64;
    while (i < n && i + kWindow + 32 <= readable) {
        const std::size_t take = std::min(kWindow, n - i);
        const unsigned char* const window = p + i;
        std::uint64_t mask = 0;  // the bytes to escape
        for (std::size_t k = 0; k < kWindow; k += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + k));
            mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(blocks.special(v)))) << k;
        }
        if (take < kWindow) mask &= (std::uint64_t{1} << take) - 1;
        std::size_t from = 0;  // the first byte of the window not yet written
        // One step writes the run up to the next byte to escape and that byte's
        // entity, or the rest of the window. No branch depends on where the
        // escaped bytes are but the one on runs longer than 32 bytes and the end
        // of the loop, so that text with escapes at random places mispredicts
        // about once a window.
        do {
            const std::size_t at = mask != 0 ? static_cast<std::size_t>(__builtin_ctzll(mask)) : take;
            copy16(out, window + from);
            copy16(out + 16, window + from + 16);
            for (std::size_t k = 32; k < at - from; k += 16) copy16(out + k, window + from + k);
            out += at - from;
            const std::size_t escaped = mask != 0;
            std::memcpy(out, table.bytes[window[at]].data(), 8);
            out += table.length[window[at]] * escaped;
            from = at + escaped;
            mask &= mask - 1;
        } while (from < take);
        i += take;
    }
    // Near the end of what may be read: each block is copied to a buffer with room
    // behind it first.
    alignas(16) unsigned char block[32] = {};
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(blocks.special(v)));
        _mm_store_si128(reinterpret_cast<__m128i*>(block), v);
        std::size_t from = 0;
        while (mask != 0) {
            auto at = static_cast<std::size_t>(__builtin_ctz(mask));
            mask &= mask - 1;
            copy16(out, block + from);
            out += at - from;
            std::memcpy(out, table.bytes[block[at]].data(), 8);
            out += table.length[block[at]];
            from = at + 1;
        }
        copy16(out, block + from);
        out += 16 - from;
    }
#endif
    for (; i < n; ++i) {
        std::memcpy(out, table.bytes[p[i]].data(), 8);  // the padding is overwritten next
        out += table.length[p[i]];
    }
    return out;
}

// Every resize_and_overwrite here returns the size it means rather than the one
// its callback is handed: libstdc++ 12 hands over the grown capacity.
std::string escape(std::string_view text, Escape mode) {
    std::string out;
    const std::size_t size = escaped_size(text, mode);
    out.resize_and_overwrite(size + kEscapeSlack, [&](char* data, std::size_t) {
        escape_run(data, reinterpret_cast<const unsigned char*>(text.data()), text.size(), text.size(), mode);
        return size;
    });
    return out;
}

std::string_view strip_trailing_line_feeds(std::string_view text) {
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    return text;
}

// Length of the Unicode white-space character at the start of `text`, 0 if none.
std::size_t leading_white_space_length(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(0);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) {
        return 1;
    }
    if (b0 == 0xC2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) {
        return 2;  // U+0085, U+00A0
    }
    if (text.size() < 3) {
        return 0;
    }
    unsigned char b1 = byte(1);
    unsigned char b2 = byte(2);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) {
        return 3;  // U+1680
    }
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) {
        return 3;  // U+205F
    }
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) {
        return 3;  // U+3000
    }
    return 0;
}

// Length of the Unicode white-space character ending `text`, 0 if none.
std::size_t trailing_white_space_length(std::string_view text) {
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        std::string_view tail = text.substr(text.size() - n);
        if (leading_white_space_length(tail) == n) {
            return n;
        }
    }
    return 0;
}

std::string_view trim_start(std::string_view text) {
    while (std::size_t n = leading_white_space_length(text)) {
        text.remove_prefix(n);
    }
    return text;
}

std::string_view trim(std::string_view text) {
    text = trim_start(text);
    while (std::size_t n = trailing_white_space_length(text)) {
        text.remove_suffix(n);
    }
    return text;
}

bool is_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) {
        return true;
    }
    return (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

struct ByteRange {
    std::size_t start;
    std::size_t end;
    std::size_t size() const { return end - start; }
};

// Consecutive ranges covering `content`, each within its budget where a character
// boundary allows, never cutting a multi-byte character.
std::vector<ByteRange> split_ranges(std::string_view content, std::size_t first_budget,
                                    std::size_t continuation_budget) {
    std::vector<ByteRange> ranges;
    ranges.reserve(content.size() / std::max<std::size_t>(continuation_budget, 1) + 2);
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t budget = ranges.empty() ? first_budget : continuation_budget;
        std::size_t end = std::min(start + budget, content.size());
        if (end < content.size()) {
            while (end > start && !is_char_boundary(content, end)) {
                --end;
            }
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

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

/// parse_event_line without copying: views into `line`.
struct EventLineView {
    std::string_view attributes;
    std::string_view content;
};

std::optional<EventLineView> parse_event_line_view(std::string_view line) {
    if (!line.starts_with('<')) {
        return std::nullopt;
    }
    auto close = line.find('>', 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view head = line.substr(1, close - 1);
    std::string_view tag = head;
    std::string_view attributes;
    if (auto space = head.find(' '); space != std::string_view::npos) {
        tag = head.substr(0, space);
        attributes = trim(head.substr(space + 1));
    }
    if (tag != "EVENT") {
        return std::nullopt;
    }
    std::string_view after = line.substr(close + 1);
    if (!after.ends_with(kEventClose)) {
        return std::nullopt;
    }
    after.remove_suffix(kEventClose.size());
    return EventLineView{attributes, after};
}

/// The two piece budgets of a line with these attributes, or nothing when the
/// line is printed whole however long it is.
struct PieceBudgets {
    std::size_t first;
    std::size_t continuation;
};

std::optional<PieceBudgets> piece_budgets(std::string_view attributes, std::size_t limit) {
    PieceBudgets budgets{saturating_sub(limit, attributes.size() + kFirstPartOverhead),
                         saturating_sub(limit, kPartOverhead)};
    if (budgets.first < kMinPieceBudget || budgets.continuation < kMinPieceBudget) {
        return std::nullopt;
    }
    return budgets;
}

constexpr std::string_view kPartOpen = "<EVENT-PART seq=\"";
constexpr std::string_view kPartId = "\" id=\"";
constexpr std::string_view kPartLineEnd = "</EVENT-PART>\n";

std::size_t decimal_digits(std::size_t value) {
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

/// The markup before each piece: `<EVENT-PART seq="i/n" id="x"[ attributes]>`.
class PartHeads {
public:
    PartHeads(std::size_t count, std::string_view attributes)
        : count_(std::to_string(count)), id_(make_part_id()), attributes_(attributes) {}

    std::size_t size(std::size_t index) const {
        std::size_t size = kPartOpen.size() + decimal_digits(index + 1) + 1 + count_.size() + kPartId.size() +
                           id_.size() + 2;  // closing quote and '>'
        if (index == 0 && !attributes_.empty()) size += 1 + attributes_.size();
        return size;
    }

    /// Writes the head of part `index` (from 0) at `out`; returns the end.
    char* write(char* out, std::size_t index) const {
        auto put = [&](std::string_view text) {
            std::memcpy(out, text.data(), text.size());
            out += text.size();
        };
        put(kPartOpen);
        const std::size_t digits = decimal_digits(index + 1);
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

private:
    std::string count_;
    std::string id_;
    std::string_view attributes_;
};

/// parse_timed_pulse without copying: views into the body.
struct TimedPulseView {
    std::string_view target_time;
    std::string_view fired_time;
    std::string_view message;
};

std::optional<TimedPulseView> parse_timed_pulse_view(std::string_view body) {
    if (!body.starts_with(kPulsePrefix)) {
        return std::nullopt;
    }
    std::string_view rest = body.substr(kPulsePrefix.size());
    auto close = rest.find(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view header = rest.substr(0, close);
    std::string_view tail = rest.substr(close + 1);
    std::string_view message = tail.starts_with(": ") ? tail.substr(2) : tail;

    constexpr std::string_view kTarget = "target=";
    constexpr std::string_view kFired = "fired=";
    if (!header.starts_with(kTarget)) {
        return std::nullopt;
    }
    std::string_view after_target = header.substr(kTarget.size());
    auto semicolon = after_target.find(';');
    if (semicolon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view fired_part = trim_start(after_target.substr(semicolon + 1));
    if (!fired_part.starts_with(kFired)) {
        return std::nullopt;
    }
    return TimedPulseView{after_target.substr(0, semicolon), fired_part.substr(kFired.size()), message};
}

/// Where the lines of a batch are laid out before they go out: whole lines only,
/// handed to the sink each time they reach `flush_at` bytes, so that a long
/// message streams through a buffer of about that size.
class LineBuffer {
public:
    // More than a part line asks room for (one of valid UTF-8 is at most the limit).
    static constexpr std::size_t kLineRoom = 2 * kEventPartLimit;

    LineBuffer(const LineWriter& sink, std::size_t flush_at) : sink_(sink), flush_at_(flush_at) {}

    /// At least `bytes` bytes to write at; commit() says where the lines now end.
    char* room(std::size_t bytes) {
        if (capacity_ - used_ < bytes) grow(bytes);
        return data_.get() + used_;
    }
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - data_.get()); }

    /// Room for about `bytes` more, up to a write's worth and the line that ends
    /// it, at once: a long message then does not grow the buffer step by step.
    void expect(std::size_t bytes) {
        const std::size_t wanted = std::min(bytes, flush_at_ + kLineRoom);
        if (capacity_ - used_ < wanted) grow(wanted);
    }

    /// After each whole line: hands the lines on once there are enough. False once
    /// the sink took fewer bytes than it was given; nothing more goes to it then.
    bool line_done() { return used_ < flush_at_ || flush(); }

    bool flush() {
        if (failed_) return false;
        if (used_ == 0) return true;
        const std::size_t taken = sink_(std::string_view(data_.get(), used_));
        handed_ += taken;
        failed_ = taken < used_;
        used_ = 0;
        return !failed_;
    }

    /// Bytes of lines laid out so far, handed on or not.
    std::size_t produced() const { return handed_ + used_; }
    /// Bytes the sink took.
    std::size_t handed() const { return handed_; }

private:
    void grow(std::size_t bytes) {
        const std::size_t capacity = std::max({capacity_ * 2, used_ + bytes, std::size_t{4096}});
        auto data = std::make_unique_for_overwrite<char[]>(capacity);
        if (used_ > 0) std::memcpy(data.get(), data_.get(), used_);
        data_ = std::move(data);
        capacity_ = capacity;
    }

    const LineWriter& sink_;
    const std::size_t flush_at_;
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t handed_ = 0;
    bool failed_ = false;
};

/// Puts one whole line and its line feed.
bool put_whole_line(LineBuffer& lines, std::string_view line) {
    char* out = lines.room(line.size() + 1);
    std::memcpy(out, line.data(), line.size());
    out[line.size()] = '\n';
    lines.commit(out + line.size() + 1);
    return lines.line_done();
}

/// Puts `line` as it stands (an event line rendered elsewhere), or its part lines
/// when it is split.
bool put_line(LineBuffer& lines, std::string_view line, bool psyche) {
    if (psyche || line.size() <= kEventPartLimit) return put_whole_line(lines, line);
    auto parts = parse_event_line_view(line);
    if (!parts) return put_whole_line(lines, line);
    auto budgets = piece_budgets(parts->attributes, kEventPartLimit);
    if (!budgets) return put_whole_line(lines, line);
    auto ranges = split_ranges(parts->content, budgets->first, budgets->continuation);
    if (ranges.empty()) return put_whole_line(lines, line);
    PartHeads heads(ranges.size(), parts->attributes);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        char* out = lines.room(heads.size(i) + ranges[i].size() + kPartLineEnd.size());
        out = heads.write(out, i);
        std::memcpy(out, parts->content.data() + ranges[i].start, ranges[i].size());
        out += ranges[i].size();
        std::memcpy(out, kPartLineEnd.data(), kPartLineEnd.size());
        lines.commit(out + kPartLineEnd.size());
        if (!lines.line_done()) return false;
    }
    return true;
}

// A long rendered line is cut without being laid out whole: the cuts are found on
// the unescaped content by summing what each byte escapes to, then the content is
// escaped a stretch at a time into a small buffer from which the pieces are
// copied into their part lines. Cuts are offsets into the escaped content (an
// entity such as "&amp;" can be cut between two parts).

std::size_t text_width(unsigned char c) { return kTextEntities.length[c]; }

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

/// The cuts of escape_text(`content`) into pieces of the given budgets, by the
/// rule split_ranges() applies to the escaped text: a piece ends where its budget
/// does unless that is inside a multi-byte character, which stays whole. Entities
/// are ASCII and every other byte escapes to itself, so the bytes inside a
/// character are the content's own. Returns the start of every piece, then the end.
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

/// escape_text(content) made a stretch at a time, for reading from front to back.
class EscapedStream {
public:
    explicit EscapedStream(std::string_view content)
        : source_(reinterpret_cast<const unsigned char*>(content.data())), size_(content.size()) {}

    /// The escaped bytes from offset `from` to `to`; no call asks for bytes before
    /// the `from` of the call before it. Valid until the next call.
    std::string_view bytes(std::size_t from, std::size_t to) {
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

/// Puts the line `head` + escape_text(`content`) + "</EVENT>", or its part lines,
/// without building the line first. `head` is "<EVENT " + attributes + ">", whose
/// attribute values are escaped (so its first '>' is its last byte).
bool put_rendered(LineBuffer& lines, std::string_view head, std::string_view content, bool psyche) {
    const std::string_view attributes = head.substr(7, head.size() - 8);
    const auto* p = reinterpret_cast<const unsigned char*>(content.data());
    std::optional<std::size_t> escaped;  // escape_text(content).size(), once it is needed
    std::optional<PieceBudgets> budgets;
    if (!psyche && !content.empty()) {
        const std::size_t markup = head.size() + kEventClose.size();
        // Escaping never shortens: a content that is long unescaped makes a long
        // line, and only a short one needs measuring.
        if (markup + content.size() <= kEventPartLimit) escaped = escaped_size(content, Escape::text);
        if (markup + escaped.value_or(content.size()) > kEventPartLimit) {
            budgets = piece_budgets(attributes, kEventPartLimit);
        }
    }
    if (!budgets) {
        const std::size_t size = escaped ? *escaped : escaped_size(content, Escape::text);
        char* out = lines.room(head.size() + size + kEventClose.size() + 1 + kEscapeSlack);
        std::memcpy(out, head.data(), head.size());
        out = escape_run(out + head.size(), p, content.size(), content.size(), Escape::text);
        std::memcpy(out, kEventClose.data(), kEventClose.size());
        out[kEventClose.size()] = '\n';
        lines.commit(out + kEventClose.size() + 1);
        return lines.line_done();
    }
    const std::vector<std::size_t> cuts = cut_escaped(content, *budgets);
    const std::size_t parts = cuts.size() - 1;
    PartHeads heads(parts, attributes);
    EscapedStream escaped_content(content);
    lines.expect(cuts.back() + parts * (kPartOverhead + kPartLineEnd.size()) + attributes.size());
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const std::string_view piece = escaped_content.bytes(cuts[i], cuts[i + 1]);
        char* out = lines.room(heads.size(i) + piece.size() + kPartLineEnd.size());
        out = heads.write(out, i);
        std::memcpy(out, piece.data(), piece.size());
        std::memcpy(out + piece.size(), kPartLineEnd.data(), kPartLineEnd.size());
        lines.commit(out + piece.size() + kPartLineEnd.size());
        if (!lines.line_done()) return false;
    }
    return true;
}

/// Puts what emit_event prints for one message. False once a write fell short.
bool put_event_lines(LineBuffer& lines, std::string_view own_id, std::string_view sender, std::string_view body,
                     bool psyche) {
    if (sender != own_id && is_working_perch_notice(body)) return true;
    if (is_event_line(body)) return put_line(lines, body, psyche);
    if (sender == own_id) {
        if (auto pulse = parse_timed_pulse_view(body)) {
            return put_rendered(lines,
                                "<EVENT type=\"alarm\" target-time=\"" + escape_attr(pulse->target_time) +
                                    "\" current-time=\"" + escape_attr(pulse->fired_time) + "\">",
                                pulse->message, psyche);
        }
    }
    return put_rendered(lines, "<EVENT type=\"msg\" from=\"" + escape_attr(sender) + "\">", body, psyche);
}

}  // namespace

std::string escape_attr(std::string_view text) { return escape(text, Escape::attribute); }

std::string escape_text(std::string_view text) { return escape(text, Escape::text); }

ReplyToView split_reply_to_view(std::string_view text) {
    if (text.starts_with(kReplyToPrefix)) {
        std::string_view rest = text.substr(kReplyToPrefix.size());
        if (auto line_feed = rest.find('\n'); line_feed != std::string_view::npos) {
            return ReplyToView{rest.substr(0, line_feed), strip_trailing_line_feeds(rest.substr(line_feed + 1))};
        }
    }
    return ReplyToView{{}, strip_trailing_line_feeds(text)};
}

ReplyTo split_reply_to(std::string_view text) {
    auto [sender, body] = split_reply_to_view(text);
    return ReplyTo{std::string(sender), std::string(body)};
}

std::optional<TimedPulse> parse_timed_pulse(std::string_view body) {
    auto view = parse_timed_pulse_view(body);
    if (!view) {
        return std::nullopt;
    }
    return TimedPulse{std::string(view->target_time), std::string(view->fired_time), std::string(view->message)};
}

bool is_event_line(std::string_view text) { return text.starts_with("<EVENT ") && text.ends_with(kEventClose); }

bool is_working_perch_notice(std::string_view body) { return body.find(kWorkingPerchNotice) != std::string_view::npos; }

std::optional<EventLineParts> parse_event_line(std::string_view line) {
    auto view = parse_event_line_view(line);
    if (!view) {
        return std::nullopt;
    }
    return EventLineParts{"EVENT", std::string(view->attributes), std::string(view->content)};
}

std::vector<std::string> chunk_event(std::string_view line, std::size_t limit) {
    std::vector<std::string> whole{std::string(line)};
    if (line.size() <= limit) {
        return whole;
    }
    auto parts = parse_event_line_view(line);
    if (!parts) {
        return whole;
    }
    auto budgets = piece_budgets(parts->attributes, limit);
    if (!budgets) {
        return whole;
    }
    auto ranges = split_ranges(parts->content, budgets->first, budgets->continuation);
    if (ranges.empty()) {
        // An over-long line with empty content (white space padding the tag): split
        // into zero parts it would vanish, so it goes out whole.
        return whole;
    }
    PartHeads heads(ranges.size(), parts->attributes);
    std::vector<std::string> lines;
    lines.reserve(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        std::string out(heads.size(i), '\0');
        heads.write(out.data(), i);
        out += parts->content.substr(ranges[i].start, ranges[i].size());
        out += kPartLineEnd.substr(0, kPartLineEnd.size() - 1);
        lines.push_back(std::move(out));
    }
    return lines;
}

std::string make_part_id() {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    std::uint64_t seed = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
    auto low = static_cast<std::uint32_t>(seed * kPartIdMultiplier);
    constexpr char kHex[] = "0123456789abcdef";
    std::string id(8, '0');
    for (int i = 7; i >= 0; --i) {
        id[static_cast<std::size_t>(i)] = kHex[low & 0xF];
        low >>= 4;
    }
    return id;
}

std::optional<std::string> render_event(std::string_view own_id, std::string_view sender, std::string_view body) {
    if (sender != own_id && is_working_perch_notice(body)) {
        return std::nullopt;
    }
    if (is_event_line(body)) {
        return std::string(body);
    }
    if (sender == own_id) {
        if (auto pulse = parse_timed_pulse(body)) {
            return "<EVENT type=\"alarm\" target-time=\"" + escape_attr(pulse->target_time) + "\" current-time=\"" +
                   escape_attr(pulse->fired_time) + "\">" + escape_text(pulse->message) + "</EVENT>";
        }
    }
    return "<EVENT type=\"msg\" from=\"" + escape_attr(sender) + "\">" + escape_text(body) + "</EVENT>";
}

std::string render_file_drop(std::string_view kind, std::string_view path, std::string_view sender) {
    return "<EVENT type=\"file_drop\" kind=\"" + escape_attr(kind) + "\" path=\"" + escape_attr(path) + "\" from=\"" +
           escape_attr(sender) + "\"></EVENT>";
}

void append_event_lines(std::string& out, std::string_view own_id, std::string_view sender, std::string_view body,
                        bool psyche) {
    const EventMessage message{sender, body};
    write_events(own_id, std::span(&message, 1), psyche, [&](std::string_view lines) {
        out.append(lines);
        return lines.size();
    });
}

std::size_t write_events(std::string_view own_id, std::span<const EventMessage> messages, bool psyche,
                         const LineWriter& sink, std::size_t chunk_bytes) {
    LineBuffer lines(sink, chunk_bytes);
    std::vector<std::size_t> ends;  // where each message's lines end, counted from the first
    ends.reserve(messages.size());
    for (const auto& message : messages) {
        if (!put_event_lines(lines, own_id, message.sender, message.body, psyche)) break;
        ends.push_back(lines.produced());
    }
    lines.flush();
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), lines.handed()) - ends.begin());
}

std::size_t emit_events(std::string_view own_id, std::span<const EventMessage> messages, bool psyche) {
    return write_events(own_id, messages, psyche, write_stdout_bytes);
}

bool emit_event(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche) {
    const EventMessage message{sender, body};
    return emit_events(own_id, std::span(&message, 1), psyche) == 1;
}

}  // namespace qiv
