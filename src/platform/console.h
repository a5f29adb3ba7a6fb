// Line writers for the two console streams and the trace switch.
//
// stdout carries event lines (and PULSE_TRIGGER) only; stderr carries status,
// warning, report and trace lines. Each line and its line feed are written under
// one lock per stream and flushed at once, so lines of different threads never
// interleave. Write errors are ignored.
#pragma once

#include <string_view>

namespace qiv {

void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

/// True when YRN_TRACE is set, valid text, not empty and not exactly "0".
/// Read anew at every call.
bool trace_enabled();

}  // namespace qiv
