// Test helper: rewrites one file over and over, for the tests that kill writers
// in the middle of a replacement. It prints "writing" on stdout once its first
// write is whole. Exit code 0 after <count> writes (0: it goes on until it is
// killed), 1 when a write fails, 2 on bad arguments.
//
// Usage:
//   replace_writer file <path> <life> <count>
//       writes version n (n = 0, 1, ...) of the text replace_writer_version gives,
//       through the write every info.json, status and relay status file takes
//   replace_writer pulses <perch id> <life> <count>
//       schedules a pulse "<life>-<n>" a day ahead, in the home YRN_HOME names
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "perch/home.h"
#include "platform/console.h"
#include "pulses/pulses.h"

namespace {

// "<life> <n> <length>\n", filler, "\nend <life> <n>\n": <length> bytes in all, a
// different length for neighbouring versions, so a part of one shows.
std::string version_text(const std::string& life, long n) {
    const std::string head_start = life + " " + std::to_string(n) + " ";
    const std::string tail = "\nend " + life + " " + std::to_string(n) + "\n";
    const std::size_t length = 48 * 1024 + static_cast<std::size_t>(n % 5) * 8 * 1024;
    std::string head = head_start + std::to_string(length) + "\n";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        qiv::write_stderr_line("usage: replace_writer file|pulses <path or perch id> <life> <count>");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string where = argv[2];
    const std::string life = argv[3];
    const long count = std::atol(argv[4]);
    if (mode != "file" && mode != "pulses") return 2;
    try {
        for (long n = 0; count == 0 || n < count; ++n) {
            auto written = mode == "file"
                               ? qiv::write_file(qiv::path_from_utf8(where), version_text(life, n))
                               : qiv::schedule_pulse(where, qiv::wall_clock_secs() + 86400, life + "-" + std::to_string(n));
            if (!written) {
                qiv::write_stderr_line("replace_writer: " + written.error());
                return 1;
            }
            if (n == 0) {
                std::fputs("writing\n", stdout);
                std::fflush(stdout);
            }
        }
    } catch (const std::exception& error) {
        qiv::write_stderr_line(std::string("replace_writer: ") + error.what());
        return 1;
    }
    return 0;
}
