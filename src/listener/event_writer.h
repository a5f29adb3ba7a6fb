// The event lines a listener prints on stdout for its agent: each message
// rendered by its rules and, when long, cut into part lines, streamed out in
// writes of whole lines without the whole line being laid out first.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qiv {

/// The always empty event line of a note file dropped for the agent.
std::string render_file_drop(std::string_view kind, std::string_view path, std::string_view sender);

/// One message of a batch: views that stay valid while the batch is printed.
struct EventMessage {
    std::string_view sender;
    std::string_view body;
    bool urgent = false;  // its msg line carries priority="urgent" after from
};

/// Appends to `out` what emit_event prints for one message: each line followed by
/// a line feed, split into part lines unless `psyche`; nothing for a message its
/// rules hide.
void append_event_lines(std::string& out, std::string_view own_id, std::string_view sender, std::string_view body,
                        bool psyche, bool urgent = false);

/// Takes whole lines, each with its line feed, and returns how many bytes went out:
/// all of them, or fewer when writing failed (then nothing more is handed to it).
using LineWriter = std::function<std::size_t(std::string_view lines)>;

/// A batch's lines go out in writes of about this size: few system calls, and a
/// long message streams through a buffer of this size instead of being laid out whole.
inline constexpr std::size_t kEventWriteBytes = 1 << 20;

/// Renders a batch in order and hands its lines to `sink` in writes of whole lines,
/// each write closed once it holds `chunk_bytes` (the lines of one message may span
/// several writes; a line too long for one still goes whole). Returns how many
/// messages, from the first, went out whole: the rest did not reach the agent (a
/// message its rules hide counts as handed on), and a message cut by a failed
/// write counts as not written.
std::size_t write_events(std::string_view own_id, std::span<const EventMessage> messages, bool psyche,
                         const LineWriter& sink, std::size_t chunk_bytes = kEventWriteBytes);

/// write_events to stdout, from the listener's thread.
std::size_t emit_events(std::string_view own_id, std::span<const EventMessage> messages, bool psyche);

/// emit_events for one message: false when it was not written whole.
bool emit_event(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche);

}  // namespace qiv
