// A child process for the Windows launch tests.
//
//   windows_test_child CODE [ARG...]
//
// Writes "arg:<ARG>" for every further argument to standard output, then
// "env:<value>" when QIV_TEST_CHILD_VALUE is set, then "err" to standard error,
// and exits with CODE. Everything in UTF-8, one line each.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <cwchar>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

std::string utf8(const wchar_t* text) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    int code = argc > 1 ? static_cast<int>(std::wcstol(argv[1], nullptr, 10)) : 0;
    for (int i = 2; i < argc; ++i) std::printf("arg:%s\n", utf8(argv[i]).c_str());
    wchar_t value[256];
    DWORD length = ::GetEnvironmentVariableW(L"QIV_TEST_CHILD_VALUE", value, 256);
    if (length > 0 && length < 256) std::printf("env:%s\n", utf8(value).c_str());
    std::fflush(stdout);
    std::fputs("err\n", stderr);
    std::fflush(stderr);
    return code;
}
