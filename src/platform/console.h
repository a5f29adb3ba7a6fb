// Line writers for the two console streams and the trace switch.
//
// stdout carries event lines (and PULSE_TRIGGER) only; stderr carries status,
// warning, report and trace lines. Each line and its line feed are written under
// one lock per stream and flushed at once, so lines of different threads never
// interleave. A writer answers whether the whole line went out; only the
// listener, whose stdout is its agent's pipe, acts on a failure.
#pragma once

#include <string_view>

namespace qiv {

/// False when the line could not be written whole (the reader of a pipe has gone,
/// a closed stream, a full disk); the stream is then ready for the next try.
bool write_stdout_line(std::string_view line);
bool write_stderr_line(std::string_view line);

/// True when YRN_TRACE is set, valid text, not empty and not exactly "0".
/// Read anew at every call.
bool trace_enabled();

/// Writes `line` on stderr when trace_enabled().
void trace_line(std::string_view line);

}  // namespace qiv
