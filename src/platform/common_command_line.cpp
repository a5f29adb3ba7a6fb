/*
 * Collects the arguments after the program name as UTF-8 strings, with one implementation per
 * system chosen at compile time.
 */
#include "platform/command_line.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace qiv::platform {

#ifdef _WIN32

namespace {

std::string narrow(const wchar_t* text) {
    // The length -1 makes the count include the closing 0: "ab" gives 3, so out holds 2 characters
    // and the second call writes the 0 onto the string's own terminator. A count of 1 is an empty
    // argument, 0 a failure.
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(length - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

}  // namespace

std::vector<std::string> command_line_utf8(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            args.emplace_back(argv[i]);
        }
        return args;
    }
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        args.push_back(narrow(wide[i]));
    }
    // One call releases the array and its strings together, so it must follow the last narrow().
    LocalFree(wide);
    return args;
}

#else

std::vector<std::string> command_line_utf8(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return args;
}

#endif

}  // namespace qiv::platform
