// The event lines in their plain forms, built whole and copied freely: what the
// listener's streaming writer must print, for the tests, fuzzers and benchmarks
// to compare it against. Nothing the listener runs calls these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

struct EventLineParts {
    std::string tag;
    std::string attributes;
    std::string content;
    bool operator==(const EventLineParts&) const = default;
};

/// parse_event_line_view with copies.
std::optional<EventLineParts> parse_event_line(std::string_view line);

/// The one event line a message renders to, or nothing for a message its rules hide.
std::optional<std::string> render_event(std::string_view own_id, std::string_view sender, std::string_view body);

/// `line` cut into part lines of at most `limit` bytes, or `line` alone when it
/// fits or cannot be cut.
std::vector<std::string> chunk_event(std::string_view line, std::size_t limit);

}  // namespace qiv
