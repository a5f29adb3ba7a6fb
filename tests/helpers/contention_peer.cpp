// Test helper: one of many processes that press on the same home at once, for the
// contention tests. It works in the home that YRN_HOME names and reports every
// failed operation on stderr, one line each. Exit code 0 when every operation
// worked, 1 otherwise, 2 on bad arguments.
//
// Usage:
//   contention_peer send <target> <from> <count>
//       sends "<from>-<n>." for n = 0..count-1, in order, as `qiv send` does
//   contention_peer registry <own id> <target> <rounds>
//       per round: registers <own id>, looks it up, unregisters its own row, then sends
//       "<own id>-<n>." to <target>: four operations
//   contention_peer pulses <perch id> <tag> <count> <within secs>
//       schedules "<tag>-<n>." spread over the next <within secs> seconds
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "perch/home.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "store/registry.h"
#include "wire/send_policy.h"

namespace {

int failures = 0;

void fail(const std::string& what) {
    qiv::write_stderr_line("contention_peer: " + what);
    ++failures;
}

std::string numbered(std::string_view tag, int n) { return std::string(tag) + "-" + std::to_string(n) + "."; }

void send_all(const std::string& target, const std::string& from, int count) {
    for (int n = 0; n < count; ++n) {
        if (auto sent = qiv::send_message(target, from, numbered(from, n)); !sent) {
            fail("send " + numbered(from, n) + ": " + sent.error());
        }
    }
}

void press_registry(const std::string& own, const std::string& target, int rounds) {
    const auto qivery = qiv::ensure_qivery_dir();
    for (int n = 0; n < rounds; ++n) {
        const qiv::platform::Ipv4Address address{0x7F000001, static_cast<std::uint16_t>(20000 + n)};
        auto registered = qiv::register_agent(own, address, qivery);
        if (!registered) {
            fail("register " + own + ": " + registered.error().message);
        }
        if (auto found = qiv::lookup_address(own, qivery); found != qiv::address_text(address)) {
            fail("lookup " + own + " answered " + found.value_or("nothing"));
        }
        if (registered) {
            if (auto unregistered = qiv::unregister_agent(own, *registered, qivery); !unregistered) {
                fail("unregister " + own + ": " + unregistered.error().message);
            }
        }
        if (auto sent = qiv::send_message(target, own, numbered(own, n)); !sent) {
            fail("send " + numbered(own, n) + ": " + sent.error());
        }
    }
}

void schedule_spread(const std::string& id, const std::string& tag, int count, int within) {
    const std::int64_t start = qiv::wall_clock_secs();
    for (int n = 0; n < count; ++n) {
        const std::int64_t epoch = start + 1 + (static_cast<std::int64_t>(n) * within) / count;
        if (auto scheduled = qiv::schedule_pulse(id, epoch, numbered(tag, n)); !scheduled) {
            fail("schedule " + numbered(tag, n) + ": " + scheduled.error());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "send" && argc == 5) {
            send_all(argv[2], argv[3], std::atoi(argv[4]));
        } else if (mode == "registry" && argc == 5) {
            press_registry(argv[2], argv[3], std::atoi(argv[4]));
        } else if (mode == "pulses" && argc == 6) {
            schedule_spread(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
        } else {
            qiv::write_stderr_line("usage: contention_peer send|registry|pulses ...");
            return 2;
        }
    } catch (const std::exception& error) {
        fail(error.what());
    }
    return failures == 0 ? 0 : 1;
}
