/*
 * Builds the expected event lines as whole strings. render_event() turns a message into one line,
 * and chunk_event() cuts such a line into parts, using the listener's own parsing, budget and
 * heading helpers for the pieces.
 */
#include "reference_events.h"

#include <utility>

#include "listener/event_escape.h"
#include "listener/event_parse.h"
#include "listener/event_parts.h"

namespace qiv {

std::optional<EventLineParts> parse_event_line(std::string_view line) {
    auto view = parse_event_line_view(line);
    if (!view) {
        return std::nullopt;
    }
    return EventLineParts{"EVENT", std::string(view->attributes), std::string(view->content)};
}

std::optional<std::string> render_event(std::string_view own_id, std::string_view sender, std::string_view body) {
    // Such a notice is hidden only when it comes from someone else; one from the own id is
    // rendered like other messages.
    if (sender != own_id && is_working_perch_notice(body)) {
        return std::nullopt;
    }
    // A body that is already an event line goes out unchanged; wrapping it would escape its markup
    // and nest it in a second event.
    if (is_event_line(body)) {
        return std::string(body);
    }
    if (sender == own_id) {
        // The alarm form is kept for the own id. The same text from another sender becomes an
        // ordinary msg event.
        if (auto pulse = parse_timed_pulse(body)) {
            return "<EVENT type=\"alarm\" target-time=\"" + escape_attr(pulse->target_time) + "\" current-time=\"" +
                   escape_attr(pulse->fired_time) + "\">" + escape_text(pulse->message) + "</EVENT>";
        }
    }
    return "<EVENT type=\"msg\" from=\"" + escape_attr(sender) + "\">" + escape_text(body) + "</EVENT>";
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
    // The heads are built from the total number of parts, so all ranges must be known before the
    // first line is written.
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

}  // namespace qiv
