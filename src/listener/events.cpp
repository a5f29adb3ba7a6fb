#include "listener/events.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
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

// A batch goes to stdout in writes of about this size: few system calls, and a
// batch of many large messages is never held in memory whole.
constexpr std::size_t kEventWriteBytes = 1 << 20;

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

/// Writes `text` escaped at `out`; `size` is its escaped_size().
void escape_into(char* out, std::size_t size, std::string_view text, Escape mode) {
    const EntityTable& table = mode == Escape::text ? kTextEntities : kAttributeEntities;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    char* const end = out + size;
    std::size_t i = 0;
    auto escape_byte = [&](unsigned char c) {
        const std::size_t length = table.length[c];
        if (end - out >= 8) {
            std::memcpy(out, table.bytes[c].data(), 8);  // the padding is overwritten next
        } else {
            std::memcpy(out, table.bytes[c].data(), length);
        }
        out += length;
    };
#ifdef QIV_EVENTS_SSE2
    const BlockGrowth blocks(mode);
    // A block grows to at most 6 times its size, and a run is copied with a whole
    // 16-byte store whose excess the next write covers: both need room behind.
    constexpr std::ptrdiff_t kBlockRoom = 16 * 6 + 16;
    // The block being escaped, followed by 16 bytes that a run's store may read.
    alignas(16) unsigned char block[32] = {};
    for (; i + 16 <= n && end - out >= kBlockRoom; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(blocks.special(v)));
        if (mask == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            out += 16;
            continue;
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(block), v);
        std::size_t from = 0;  // the first byte of the block not yet written
        while (mask != 0) {
            auto at = static_cast<std::size_t>(__builtin_ctz(mask));
            mask &= mask - 1;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + from)));
            out += at - from;
            std::memcpy(out, table.bytes[block[at]].data(), 8);
            out += table.length[block[at]];
            from = at + 1;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + from)));
        out += 16 - from;
    }
#endif
    for (; i < n; ++i) escape_byte(p[i]);
}

// Every resize_and_overwrite here returns the size it means rather than the one
// its callback is handed: libstdc++ 12 hands over the grown capacity.
std::string escape(std::string_view text, Escape mode) {
    std::string out;
    const std::size_t size = escaped_size(text, mode);
    out.resize_and_overwrite(size, [&](char* data, std::size_t) {
        escape_into(data, size, text, mode);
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
        put(std::to_string(index + 1));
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

/// Appends `line` and its line feed, or its part lines when it is split.
void append_line(std::string& out, std::string_view line, bool psyche) {
    if (!psyche && line.size() > kEventPartLimit) {
        if (auto parts = parse_event_line_view(line)) {
            if (auto budgets = piece_budgets(parts->attributes, kEventPartLimit)) {
                auto ranges = split_ranges(parts->content, budgets->first, budgets->continuation);
                if (!ranges.empty()) {
                    PartHeads heads(ranges.size(), parts->attributes);
                    std::size_t total = 0;
                    for (std::size_t i = 0; i < ranges.size(); ++i) {
                        total += heads.size(i) + ranges[i].size() + kPartLineEnd.size();
                    }
                    std::size_t at = out.size();
                    out.resize_and_overwrite(at + total, [&](char* data, std::size_t) {
                        char* cursor = data + at;
                        for (std::size_t i = 0; i < ranges.size(); ++i) {
                            cursor = heads.write(cursor, i);
                            std::memcpy(cursor, parts->content.data() + ranges[i].start, ranges[i].size());
                            cursor += ranges[i].size();
                            std::memcpy(cursor, kPartLineEnd.data(), kPartLineEnd.size());
                            cursor += kPartLineEnd.size();
                        }
                        return at + total;
                    });
                    return;
                }
            }
        }
    }
    out.append(line);
    out.push_back('\n');
}

/// Appends the line `head` + escape_text(`content`) + "</EVENT>" (or its part
/// lines) without building it first: the content is escaped straight into `out`
/// and, when the line is split, its pieces are moved apart in place to make room
/// for the part markup. `head` is "<EVENT " + attributes + ">", whose attribute
/// values are escaped (so its first '>' is its last byte).
void append_rendered(std::string& out, std::string_view head, std::string_view content, bool psyche) {
    const std::size_t escaped = escaped_size(content, Escape::text);
    const std::size_t line_size = head.size() + escaped + kEventClose.size();
    const std::string_view attributes = head.substr(7, head.size() - 8);
    std::optional<PieceBudgets> budgets;
    if (!psyche && line_size > kEventPartLimit && escaped > 0) {
        budgets = piece_budgets(attributes, kEventPartLimit);
    }
    const std::size_t at = out.size();
    if (!budgets) {
        out.resize_and_overwrite(at + line_size + 1, [&](char* data, std::size_t) {
            char* cursor = data + at;
            std::memcpy(cursor, head.data(), head.size());
            cursor += head.size();
            escape_into(cursor, escaped, content, Escape::text);
            cursor += escaped;
            std::memcpy(cursor, kEventClose.data(), kEventClose.size());
            cursor[kEventClose.size()] = '\n';
            return at + line_size + 1;
        });
        return;
    }
    // Room for the escaped content and, after it, the most markup its parts can
    // need (a piece falls short of its budget by 3 bytes at most), so that the
    // buffer is never moved while the parts are laid out.
    // (Pieces of invalid UTF-8 can fall shorter, but two in a row still cover a budget.)
    const std::size_t most_parts = 2 * (escaped / (budgets->continuation - 3)) + 2;
    const std::size_t most_markup =
        most_parts * (kPartOverhead + kPartLineEnd.size()) + attributes.size() + 1 + kPartLineEnd.size();
    out.reserve(at + escaped + most_markup);
    out.resize_and_overwrite(at + escaped, [&](char* data, std::size_t) {
        escape_into(data + at, escaped, content, Escape::text);
        return at + escaped;
    });
    auto ranges = split_ranges(std::string_view(out).substr(at), budgets->first, budgets->continuation);
    PartHeads heads(ranges.size(), attributes);
    std::size_t total = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        total += heads.size(i) + ranges[i].size() + kPartLineEnd.size();
    }
    out.resize_and_overwrite(at + total, [&](char* data, std::size_t) {
        // From the last part back: each piece moves right by the markup of the
        // parts before it, so a piece never lands on one not yet moved.
        char* end = data + at + total;
        for (std::size_t i = ranges.size(); i-- > 0;) {
            end -= kPartLineEnd.size();
            std::memcpy(end, kPartLineEnd.data(), kPartLineEnd.size());
            end -= ranges[i].size();
            std::memmove(end, data + at + ranges[i].start, ranges[i].size());
            end -= heads.size(i);
            heads.write(end, i);
        }
        return at + total;
    });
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
    return TimedPulse{std::string(after_target.substr(0, semicolon)), std::string(fired_part.substr(kFired.size())),
                      std::string(message)};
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
    if (sender != own_id && is_working_perch_notice(body)) {
        return;
    }
    if (is_event_line(body)) {
        append_line(out, body, psyche);
        return;
    }
    if (sender == own_id) {
        if (auto pulse = parse_timed_pulse(body)) {
            append_rendered(out,
                            "<EVENT type=\"alarm\" target-time=\"" + escape_attr(pulse->target_time) +
                                "\" current-time=\"" + escape_attr(pulse->fired_time) + "\">",
                            pulse->message, psyche);
            return;
        }
    }
    append_rendered(out, "<EVENT type=\"msg\" from=\"" + escape_attr(sender) + "\">", body, psyche);
}

std::size_t emit_events(std::string_view own_id, std::span<const EventMessage> messages, bool psyche) {
    std::string out;
    std::vector<std::size_t> ends;  // where each message's lines end in `out`
    std::size_t first = 0;          // the message whose lines start `out`
    for (std::size_t i = 0; i < messages.size(); ++i) {
        append_event_lines(out, own_id, messages[i].sender, messages[i].body, psyche);
        ends.push_back(out.size());
        if (out.size() < kEventWriteBytes && i + 1 < messages.size()) {
            continue;
        }
        std::size_t written = out.empty() ? 0 : write_stdout_bytes(out);
        if (written < out.size()) {
            return first + static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
        }
        out.clear();
        ends.clear();
        first = i + 1;
    }
    return messages.size();
}

bool emit_event(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche) {
    const EventMessage message{sender, body};
    return emit_events(own_id, std::span(&message, 1), psyche) == 1;
}

}  // namespace qiv
