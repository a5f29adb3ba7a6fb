// The Windows command-line convention for one argument, shared by the handoff's
// command line, the platform layer's own launches and the tests' child runner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qiv {

/// Appends `arg` in double quotes so that CommandLineToArgvW and the C runtime
/// give it back unchanged: backslashes are literal unless they precede a double
/// quote (or the closing quote added here), where each one is doubled and the
/// quote itself escaped. Works on code units, so one rule serves UTF-8 and UTF-16.
template <class Char>
void append_quoted_argument(std::basic_string<Char>& out, std::basic_string_view<Char> arg) {
    out.push_back(Char('"'));
    std::size_t backslashes = 0;
    for (Char c : arg) {
        if (c == Char('\\')) {
            ++backslashes;
            continue;
        }
        out.append(c == Char('"') ? 2 * backslashes + 1 : backslashes, Char('\\'));
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, Char('\\'));
    out.push_back(Char('"'));
}

}  // namespace qiv
