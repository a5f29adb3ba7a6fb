#include "listener/status_lines.h"

#include <string>

#include "platform/console.h"

namespace qiv {
namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kWarningMark = "\u26a0";  // ⚠

std::string coloured_line(std::string_view colour, std::string_view mark, std::string_view text) {
    std::string line;
    line.reserve(colour.size() + mark.size() + 1 + text.size() + kReset.size() + 1);
    line.append(colour).append(mark).append(" ").append(text).append(kReset).append("\n");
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

void print_status(std::string_view mark, std::string_view text) { write_without_line_feed(status_line(mark, text)); }

void print_warning(std::string_view text) { write_without_line_feed(warning_line(text)); }

}  // namespace qiv
