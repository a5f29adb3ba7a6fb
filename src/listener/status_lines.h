// The listener's status and warning lines on stderr: cyan with a mark, red with
// a warning sign, coloured only on a terminal, one locked write per line.
#pragma once

#include <string>
#include <string_view>

namespace qiv {

inline constexpr std::string_view kMarkOk = "\u2713";     // ✓
inline constexpr std::string_view kMarkStop = "\u2716";   // ✖

/// ESC[36m{mark} {text}ESC[0m\n on stderr; "{mark} {text}\n" when stderr is no
/// terminal or NO_COLOR is set and not empty.
void print_status(std::string_view mark, std::string_view text);
/// ESC[31m⚠ {text}ESC[0m\n on stderr; "⚠ {text}\n" under NO_COLOR.
void print_warning(std::string_view text);
/// False when stderr is no terminal (a file, a pipe) or NO_COLOR is set and not
/// empty; both looked at anew at every call.
bool colour_wanted();
/// The exact bytes of the two lines, for tests and for the writers above.
std::string status_line(std::string_view mark, std::string_view text);
std::string warning_line(std::string_view text);

}  // namespace qiv
