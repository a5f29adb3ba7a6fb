// Test helper: a perch's listener, run as `qiv poll <id> listen` runs it, that
// pauses before each message it prints, so that its senders outrun it. It works
// in the home that YRN_HOME names. Exit codes are the listener's; 2 on bad
// arguments.
//
// Usage:
//   lagging_listener <id> <poll interval ms> <pause per message ms>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "listener/startup.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

bool parse(std::string_view text, std::uint64_t& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t interval = 0;
    std::uint64_t pause = 0;
    if (argc != 4 || !parse(argv[2], interval) || !parse(argv[3], pause) || interval == 0) {
        qiv::write_stderr_line("usage: lagging_listener <id> <poll interval ms> <pause per message ms>");
        return 2;
    }
    qiv::ListenerOptions options;
    options.id = argv[1];
    options.poll_interval_ms = interval;
    options.event_pause = std::chrono::milliseconds(static_cast<std::int64_t>(pause));
    int code = 0;
    try {
        qiv::run_listener(options);
    } catch (const std::exception& error) {
        qiv::write_stderr_line(std::string("lagging_listener: ") + error.what());
        code = 1;
    }
    // As the command line does: helper threads (the interrupt handler) may remain.
    qiv::platform::exit_process(code);
}
