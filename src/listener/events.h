// The event lines a listener prints on stdout for its agent: escaping, reply-to
// splitting, pulse-body parsing, rendering and splitting of long lines into parts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

inline constexpr std::size_t kEventPartLimit = 400;

struct ReplyTo {
    std::string sender;
    std::string body;
    bool operator==(const ReplyTo&) const = default;
};

struct TimedPulse {
    std::string target_time;
    std::string fired_time;
    std::string message;
    bool operator==(const TimedPulse&) const = default;
};

struct EventLineParts {
    std::string tag;
    std::string attributes;
    std::string content;
    bool operator==(const EventLineParts&) const = default;
};

std::string escape_attr(std::string_view text);
std::string escape_text(std::string_view text);
ReplyTo split_reply_to(std::string_view text);
std::optional<TimedPulse> parse_timed_pulse(std::string_view body);
bool is_event_line(std::string_view text);
bool is_working_perch_notice(std::string_view body);
std::optional<EventLineParts> parse_event_line(std::string_view line);
std::vector<std::string> chunk_event(std::string_view line, std::size_t limit);
std::string make_part_id();
std::optional<std::string> render_event(std::string_view own_id, std::string_view sender, std::string_view body);
std::string render_file_drop(std::string_view kind, std::string_view path, std::string_view sender);
/// Renders and prints (one stdout line per part; psyche: never split). False when
/// a line could not be written whole: the agent did not get the message (a
/// message its rules hide counts as handed on).
bool emit_event(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche);

}  // namespace qiv
