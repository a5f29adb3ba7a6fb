// Reading what a message holds before it is printed: the reply-to line that
// names its sender, the body of a timed pulse, and event lines that came
// already rendered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qiv {

/// How every event line ends.
inline constexpr std::string_view kEventClose = "</EVENT>";

struct ReplyTo {
    std::string sender;
    std::string body;
    bool operator==(const ReplyTo&) const = default;
};

/// split_reply_to without copying: views into the text it was given.
struct ReplyToView {
    std::string_view sender;
    std::string_view body;
};

ReplyTo split_reply_to(std::string_view text);
ReplyToView split_reply_to_view(std::string_view text);

/// Whether a message's body (the reply-to line split off) begins with the urgent
/// mark of the wire; takes the mark off when it does.
bool take_urgent_mark(std::string_view& body);

struct TimedPulse {
    std::string target_time;
    std::string fired_time;
    std::string message;
    bool operator==(const TimedPulse&) const = default;
};

/// parse_timed_pulse without copying: views into the body.
struct TimedPulseView {
    std::string_view target_time;
    std::string_view fired_time;
    std::string_view message;
};

std::optional<TimedPulse> parse_timed_pulse(std::string_view body);
std::optional<TimedPulseView> parse_timed_pulse_view(std::string_view body);

bool is_event_line(std::string_view text);
bool is_working_perch_notice(std::string_view body);

/// An event line taken apart: views into the line.
struct EventLineView {
    std::string_view attributes;
    std::string_view content;
};

/// `<EVENT[ attributes]>content</EVENT>` with the attributes trimmed; nothing for
/// any other line.
std::optional<EventLineView> parse_event_line_view(std::string_view line);

}  // namespace qiv
