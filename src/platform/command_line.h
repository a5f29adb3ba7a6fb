// The program's arguments as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace qiv::platform {

/// The arguments after the program name, as UTF-8. POSIX passes argv through
/// unchanged (its bytes are the text); Windows reads the UTF-16 command line,
/// because main's argv there is in the ANSI code page and would lose characters.
std::vector<std::string> command_line_utf8(int argc, char** argv);

}  // namespace qiv::platform
