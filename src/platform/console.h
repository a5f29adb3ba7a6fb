// Line writers for the two console streams and the trace switch.
//
// stdout carries event lines (and PULSE_TRIGGER) only; stderr carries status,
// warning, report and trace lines. Each line and its line feed are written under
// one lock per stream and flushed at once, so lines of different threads never
// interleave. A writer answers whether the whole line went out; only the
// listener, whose stdout is its agent's pipe, acts on a failure.
#pragma once

#include <cstddef>
#include <string_view>

namespace qiv {

/// False when the line could not be written whole (the reader of a pipe has gone,
/// a closed stream, a full disk); the stream is then ready for the next try.
bool write_stdout_line(std::string_view line);
bool write_stderr_line(std::string_view line);

/// Writes whole lines, already joined with their line feeds, under the stdout lock
/// in as few writes as the stream takes. Returns how many bytes went out: all of
/// them, or those before a write that failed (the stream stays usable).
std::size_t write_stdout_bytes(std::string_view lines);

/// True when YRN_TRACE is set, valid text, not empty and not exactly "0".
/// Read anew at every call.
bool trace_enabled();

/// Writes `line` on stderr when trace_enabled().
void trace_line(std::string_view line);

}  // namespace qiv
