#include "listener/status_lines.h"

#include <string>

#include "platform/console.h"
#include "platform/platform.h"

namespace qiv {
namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kWarningMark = "\u26a0";  // ⚠

/// An empty colour gives the line without escapes.
std::string coloured_line(std::string_view colour, std::string_view mark, std::string_view text) {
    std::string_view reset = colour.empty() ? std::string_view() : kReset;
    std::string line;
    line.reserve(colour.size() + mark.size() + 1 + text.size() + reset.size() + 1);
    line.append(colour).append(mark).append(" ").append(text).append(reset).append("\n");
    return line;
}

// The console writer adds the line feed itself.
void write_without_line_feed(std::string line) {
    line.pop_back();
    write_stderr_line(line);
}

}  // namespace

std::string status_line(std::string_view mark, std::string_view text) { return coloured_line(kCyan, mark, text); }

std::string warning_line(std::string_view text) { return coloured_line(kRed, kWarningMark, text); }

bool colour_wanted() {
    // Written to a pipe as well: agent hosts read these lines as they are. The
    // NO_COLOR convention: set and not empty turns colour off.
    auto value = platform::env_get("NO_COLOR");
    return !value || value->empty();
}

void print_status(std::string_view mark, std::string_view text) {
    write_without_line_feed(coloured_line(colour_wanted() ? kCyan : "", mark, text));
}

void print_warning(std::string_view text) {
    write_without_line_feed(coloured_line(colour_wanted() ? kRed : "", kWarningMark, text));
}

}  // namespace qiv
