// The console on POSIX: plain writes below the C library, signals, standard input.
#include "platform/platform.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qiv::platform {

// False sends the caller to its byte path.
bool write_console_text(StdStream, std::string_view) { return false; }

std::size_t write_std_bytes(StdStream stream, std::string_view bytes) {
    const int fd = stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        // EINTR means that no byte went out, so the same rest is tried again; a short write moves
        // `done` on, and another failure ends with the count so far.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    return done;
}

// ------------------------------------------------------------------ console

namespace {
std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
std::atomic<int> g_interrupt_signal{0};

extern "C" void on_interrupt(int signal_number) {
    // The number is stored before the flag, so a thread that sees the flag set also finds the
    // cause. The handler keeps to atomic loads and stores, as it may interrupt any code.
    g_interrupt_signal.store(signal_number);
    if (auto* flag = g_interrupt_flag.load()) flag->store(true);
}
}  // namespace

std::string_view interrupt_cause() {
    switch (g_interrupt_signal.load()) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return {};
    }
}

// A write to a pipe without a reader then fails with EPIPE instead of ending the process, and
// write_std_bytes returns a short count.
void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

bool install_interrupt_handler(std::atomic<bool>& flag) {
    std::atomic<bool>* expected = nullptr;
    // The first flag wins; a later call returns false and leaves it in place. It is set before
    // sigaction, so the first signal finds it, and it must outlive the handler, which keeps its
    // address.
    if (!g_interrupt_flag.compare_exchange_strong(expected, &flag)) return false;
    struct sigaction action{};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
        g_interrupt_flag.store(nullptr);
        return false;
    }
    return true;
}

void set_stdin_binary() {}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace qiv::platform
