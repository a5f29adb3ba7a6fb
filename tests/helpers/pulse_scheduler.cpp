// Test helper: schedules `count` already-due pulses for one perch, each with the
// message "<tag>-<n>", in the home that YRN_HOME names. Exit code 0 when every
// schedule succeeded, 1 otherwise, 2 on bad arguments.
//
// Usage: pulse_scheduler <perch id> <tag> <count>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/console.h"
#include "pulses/pulses.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        qiv::write_stderr_line("usage: pulse_scheduler <perch id> <tag> <count>");
        return 2;
    }
    const std::string id = argv[1];
    const std::string tag = argv[2];
    const int count = std::atoi(argv[3]);
    int failures = 0;
    try {
        for (int n = 0; n < count; ++n) {
            auto scheduled = qiv::schedule_pulse(id, qiv::wall_clock_secs() - 1, tag + "-" + std::to_string(n));
            if (!scheduled) {
                qiv::write_stderr_line("pulse_scheduler: " + scheduled.error());
                ++failures;
            }
        }
    } catch (const std::exception& error) {
        qiv::write_stderr_line(std::string("pulse_scheduler: ") + error.what());
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
