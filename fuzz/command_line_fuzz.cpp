// The Windows command line: every argument, quoted by the one quoting rule and
// split back by the documented rules, comes back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/quote_argument.h"
#include "base/utf8.h"
#include "fuzz_support.h"
#include "perch/home.h"
#include "platform/child_command.h"
#include "windows_command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<std::string> args;
    while (input.remaining_bytes() > 0 && args.size() < 16) {
        std::string arg = input.ConsumeRandomLengthString(64);
        // A command line ends at its first 0, so no argument can hold one.
        std::replace(arg.begin(), arg.end(), '\0', 'x');
        args.push_back(std::move(arg));
    }

    auto line = qiv::platform::windows_command_line(qiv::path_from_utf8("C:/Program Files/qiv/qiv.exe"), args);
    FUZZ_CHECK(!line.empty() && line.back() == u'\0' && line.find(u'\0') == line.size() - 1);
    std::vector<std::u16string> want{u"C:/Program Files/qiv/qiv.exe"};
    for (const auto& arg : args) want.push_back(qiv::utf8_to_utf16(arg));
    FUZZ_CHECK(qiv::parse_windows_command_line(line) == want);

    // The same rule on UTF-16 code units, unpaired surrogates included.
    std::u16string wide = u"\"prog\"";
    std::vector<std::u16string> wide_want{u"prog"};
    for (const auto& arg : args) {
        std::u16string units(arg.size() / 2, u'x');
        for (std::size_t i = 0; i < units.size(); ++i) {
            units[i] = static_cast<char16_t>(static_cast<unsigned char>(arg[2 * i]) << 8 |
                                             static_cast<unsigned char>(arg[2 * i + 1]));
            if (units[i] == 0) units[i] = u'x';
        }
        wide += u' ';
        qiv::append_quoted_argument(wide, std::u16string_view(units));
        wide_want.push_back(units);
    }
    FUZZ_CHECK(qiv::parse_windows_command_line(wide) == wide_want);
    return 0;
}
