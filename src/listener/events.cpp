#include "listener/events.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/console.h"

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

std::string escape(std::string_view text, Escape mode) {
    // One pass gives the same result as the ordered replacement passes: no
    // replacement produces a character that a later pass would rewrite.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\n':
            if (mode == Escape::text) {
                out += "<br>";
            } else {
                out += c;
            }
            break;
        default: out += c; break;
        }
    }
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
};

// Consecutive ranges covering `content`, each within its budget where a character
// boundary allows, never cutting a multi-byte character.
std::vector<ByteRange> split_ranges(std::string_view content, std::size_t first_budget,
                                    std::size_t continuation_budget) {
    std::vector<ByteRange> ranges;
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

}  // namespace

std::string escape_attr(std::string_view text) { return escape(text, Escape::attribute); }

std::string escape_text(std::string_view text) { return escape(text, Escape::text); }

ReplyTo split_reply_to(std::string_view text) {
    if (text.starts_with(kReplyToPrefix)) {
        std::string_view rest = text.substr(kReplyToPrefix.size());
        if (auto line_feed = rest.find('\n'); line_feed != std::string_view::npos) {
            return ReplyTo{std::string(rest.substr(0, line_feed)),
                           std::string(strip_trailing_line_feeds(rest.substr(line_feed + 1)))};
        }
    }
    return ReplyTo{"", std::string(strip_trailing_line_feeds(text))};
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
    return EventLineParts{std::string(tag), std::string(attributes), std::string(after)};
}

std::vector<std::string> chunk_event(std::string_view line, std::size_t limit) {
    std::vector<std::string> whole{std::string(line)};
    if (line.size() <= limit) {
        return whole;
    }
    auto parts = parse_event_line(line);
    if (!parts) {
        return whole;
    }
    std::size_t continuation_budget = saturating_sub(limit, kPartOverhead);
    std::size_t first_budget = saturating_sub(limit, parts->attributes.size() + kFirstPartOverhead);
    if (first_budget < kMinPieceBudget || continuation_budget < kMinPieceBudget) {
        return whole;
    }
    std::string_view content = parts->content;
    auto ranges = split_ranges(content, first_budget, continuation_budget);
    if (ranges.empty()) {
        // An over-long line with empty content (white space padding the tag): split
        // into zero parts it would vanish, so it goes out whole.
        return whole;
    }

    std::string part_id = make_part_id();
    std::string count = std::to_string(ranges.size());
    std::vector<std::string> lines;
    lines.reserve(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        std::string_view piece = content.substr(ranges[i].start, ranges[i].end - ranges[i].start);
        std::string out = "<EVENT-PART seq=\"" + std::to_string(i + 1) + "/" + count + "\" id=\"" + part_id + "\"";
        if (i == 0 && !parts->attributes.empty()) {
            out += " ";
            out += parts->attributes;
        }
        out += ">";
        out += piece;
        out += "</EVENT-PART>";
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

bool emit_event(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche) {
    auto line = render_event(own_id, sender, body);
    if (!line) {
        return true;
    }
    if (psyche) {
        return write_stdout_line(*line);
    }
    for (const auto& part : chunk_event(*line, kEventPartLimit)) {
        if (!write_stdout_line(part)) {
            return false;
        }
    }
    return true;
}

}  // namespace qiv
