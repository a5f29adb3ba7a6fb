// How a Windows child splits its command line (the documented CommandLineToArgvW
// rules), so that the quoting can be checked without Windows: by the launch tests
// and by the quoting fuzzer, which must agree on one reading.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qiv {

inline std::vector<std::u16string> parse_windows_command_line(std::u16string_view line) {
    line = line.substr(0, line.find(u'\0'));
    std::vector<std::u16string> argv;
    std::size_t i = 0;
    const std::size_t n = line.size();
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };

    // The program name takes no escapes: quoted up to the next quote, else up to a blank.
    std::u16string program;
    if (i < n && line[i] == u'"') {
        ++i;
        while (i < n && line[i] != u'"') program.push_back(line[i++]);
        if (i < n) ++i;
    } else {
        while (i < n && !blank(line[i])) program.push_back(line[i++]);
    }
    argv.push_back(program);

    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) break;
        std::u16string arg;
        bool quoted = false;
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == u'\\') {
                std::size_t run = 0;
                while (i < n && line[i] == u'\\') {
                    ++run;
                    ++i;
                }
                if (i < n && line[i] == u'"') {
                    arg.append(run / 2, u'\\');
                    if (run % 2 == 1) {
                        arg.push_back(u'"');
                        ++i;
                    }
                } else {
                    arg.append(run, u'\\');
                }
            } else if (line[i] == u'"') {
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(line[i++]);
            }
        }
        argv.push_back(arg);
    }
    return argv;
}

}  // namespace qiv
