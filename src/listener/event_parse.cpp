/*
 * Takes message text apart by matching fixed prefixes and separators and handing back slices of
 * it. The view functions do the matching, and their results point into the caller's text, so that
 * text has to outlive them; the copying variants call them and turn the slices into strings. Text
 * of another shape gives nullopt from the pulse and event line parsers, while the reply-to split
 * still returns a body and leaves the sender empty. White space is recognised on UTF-8 bytes,
 * without decoding characters.
 */
#include "listener/event_parse.h"

#include "wire/frame_codec.h"

namespace qiv {
namespace {

constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";
constexpr std::string_view kPulsePrefix = "TIMED PULSE (";
constexpr std::string_view kWorkingPerchNotice = "[WORKING_PERCH_NOTICE]";

// Only '\n' is dropped; a carriage return or space at the end stays and also stops the loop.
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
    // Where char is signed, a byte such as 0xC2 would be negative and match none of the constants
    // below, hence the cast.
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
    // In well-formed UTF-8 the third byte is at least 0x80, so the upper bound 0x8A is enough to
    // pick out U+2000 to U+200A.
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
    // Tries the last one, two and three bytes and accepts a tail only when it is exactly one
    // white-space character. For a text ending in C2 A0, the tail A0 alone gives 0, then C2 A0
    // gives 2.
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

}  // namespace

// "__REPLY_TO__:ana\nhi\n" gives sender "ana" and body "hi". With the prefix but no line feed
// after it, nothing is split off: the whole text, prefix included, becomes the body.
ReplyToView split_reply_to_view(std::string_view text) {
    if (text.starts_with(kReplyToPrefix)) {
        std::string_view rest = text.substr(kReplyToPrefix.size());
        if (auto line_feed = rest.find('\n'); line_feed != std::string_view::npos) {
            return ReplyToView{rest.substr(0, line_feed), strip_trailing_line_feeds(rest.substr(line_feed + 1))};
        }
    }
    return ReplyToView{{}, strip_trailing_line_feeds(text)};
}

// Only the caller's view moves forward; without the mark it is left as it was.
bool take_urgent_mark(std::string_view& body) {
    if (!body.starts_with(kUrgentLine)) return false;
    body.remove_prefix(kUrgentLine.size());
    return true;
}

ReplyTo split_reply_to(std::string_view text) {
    auto [sender, body] = split_reply_to_view(text);
    return ReplyTo{std::string(sender), std::string(body)};
}

// "TIMED PULSE (target=08:00; fired=08:01): wake" gives "08:00", "08:01" and "wake". The first ')'
// ends the header, so neither time can contain one, though the message can.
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
    // The ": " separator is optional; without it the message starts right after the parenthesis.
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
    // Any white space, or none, may follow the semicolon. Later semicolons stay in the fired time.
    std::string_view fired_part = trim_start(after_target.substr(semicolon + 1));
    if (!fired_part.starts_with(kFired)) {
        return std::nullopt;
    }
    return TimedPulseView{after_target.substr(0, semicolon), fired_part.substr(kFired.size()), message};
}

std::optional<TimedPulse> parse_timed_pulse(std::string_view body) {
    auto view = parse_timed_pulse_view(body);
    if (!view) {
        return std::nullopt;
    }
    return TimedPulse{std::string(view->target_time), std::string(view->fired_time), std::string(view->message)};
}

// Looks at the two ends only and needs a space after the tag name, so "<EVENT>x</EVENT>" gives
// false here although parse_event_line_view() accepts it.
bool is_event_line(std::string_view text) { return text.starts_with("<EVENT ") && text.ends_with(kEventClose); }

bool is_working_perch_notice(std::string_view body) { return body.find(kWorkingPerchNotice) != std::string_view::npos; }

std::optional<EventLineView> parse_event_line_view(std::string_view line) {
    if (!line.starts_with('<')) {
        return std::nullopt;
    }
    // The first '>' ends the opening tag, so one inside an attribute value must already be
    // escaped, as escape_attr() does.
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
    // The name is compared whole, which keeps out longer names such as "EVENT-PART".
    if (tag != "EVENT") {
        return std::nullopt;
    }
    std::string_view after = line.substr(close + 1);
    // Checked on what follows the opening tag, so "<EVENT></EVENT>" gives empty content. The
    // content is returned still escaped.
    if (!after.ends_with(kEventClose)) {
        return std::nullopt;
    }
    after.remove_suffix(kEventClose.size());
    return EventLineView{attributes, after};
}

}  // namespace qiv
