// A child process for the Windows launch and console tests.
//
//   windows_test_child CODE [ARG...]
//     Writes "arg:<ARG>" for every further argument to standard output, then
//     "env:<value>" when QIV_TEST_CHILD_VALUE is set, then "err" to standard
//     error, and exits with CODE. UTF-8, one line each.
//
//   windows_test_child interrupt
//     Installs the console interrupt handler, sends Ctrl-C to its own console
//     and exits 0 when the handler set the flag and kept the process alive;
//     1: flag not set, 2: no console, 3: a second handler was accepted,
//     4: the handler answered other events wrongly, 5: installation failed.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/windows_seams.h"

namespace {

std::string utf8(const wchar_t* text) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

int interrupt_mode() {
    using qiv::platform::install_interrupt_handler;
    using qiv::platform::windows_seams::console_ctrl_handler;
    static std::atomic<bool> flag{false};
    static std::atomic<bool> other{false};
    if (!install_interrupt_handler(flag)) return 5;
    if (install_interrupt_handler(other)) return 3;
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!flag.load()) return 1;
    flag = false;
    if (console_ctrl_handler(CTRL_BREAK_EVENT) != TRUE || !flag.load()) return 4;
    flag = false;
    if (console_ctrl_handler(CTRL_CLOSE_EVENT) != FALSE || flag.load()) return 4;
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    if (argc > 1 && std::wcscmp(argv[1], L"interrupt") == 0) return interrupt_mode();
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
