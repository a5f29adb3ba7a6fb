// The parts of the child runner that read the same on every system; starting,
// signalling and reaping live in child_process_posix.cpp / windows_child_process.cpp.
#include "child_process.h"

#include <thread>

#include "test_support.h"

namespace qiv::testing {

namespace {
constexpr auto kOutputPollStep = std::chrono::milliseconds(20);
}  // namespace

std::string ChildProcess::stdout_text() const { return slurp(stdout_file_); }
std::string ChildProcess::stderr_text() const { return slurp(stderr_file_); }

bool ChildProcess::wait_for(const std::filesystem::path& file, std::string_view needle,
                            std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool ended = !running();  // checked before reading, so a last write is seen
        if (slurp(file).find(needle) != std::string::npos) {
            return true;
        }
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kOutputPollStep);
    }
}

bool ChildProcess::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
    return wait_for(stdout_file_, needle, timeout);
}

bool ChildProcess::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
    return wait_for(stderr_file_, needle, timeout);
}

}  // namespace qiv::testing
