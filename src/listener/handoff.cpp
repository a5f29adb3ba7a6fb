#include "listener/handoff.h"

#include <algorithm>

#include "launch/child_launch.h"
#include "launch/plugin_lookup.h"
#include "listener/status_lines.h"
#include "perch/home.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "listener/registration.h"

namespace qiv {
namespace {

constexpr std::string_view kHandoffChildVar = "QIV_HANDOFF_CHILD";
constexpr std::string_view kTrampolineGuardVar = "YRN_TRAMPOLINE_GUARD";
constexpr std::string_view kUnderWrapperVar = "QIV_UNDER_WRAPPER";

/// Exit code of a deferred handoff: the wrapper takes over.
constexpr int kDeferExit = 2;
/// Exit code of a failed child start.
constexpr int kFailedStartExit = 1;
/// A child's request to be replaced by whatever is installed now; also our own
/// answer when we bubble or lose the respawn race.
constexpr int kBubbleExit = 42;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_set(std::string_view name) { return platform::env_get(name).has_value(); }

}  // namespace

std::vector<std::string> child_arguments(std::string_view id, bool live, bool psyche) {
    std::vector<std::string> args{"poll", std::string(id), "listen"};
    if (psyche) {
        args.emplace_back("--psyche");
    } else if (live) {
        args.emplace_back("--live");
    }
    return args;
}

std::vector<std::pair<std::string, std::string>> child_environment(
    const std::vector<std::pair<std::string, std::string>>& current) {
    std::vector<std::pair<std::string, std::string>> env;
    env.reserve(current.size() + 2);
    for (const auto& entry : current) {
        // Windows treats variable names case-insensitively, so a differently cased
        // copy would shadow or duplicate the values we set below.
        if (equals_ignoring_ascii_case(entry.first, kHandoffChildVar) ||
            equals_ignoring_ascii_case(entry.first, kTrampolineGuardVar)) {
            continue;
        }
        env.push_back(entry);
    }
    env.emplace_back(kHandoffChildVar, "1");
    env.emplace_back(kTrampolineGuardVar, "1");
    return env;
}

int run_handoff(HandoffContext context, std::filesystem::path target) {
    const std::string id(context.id);

    // The wrapper performs the handoff itself and still needs our ready file and
    // registry entry, so nothing is cleaned up here.
    if (is_set(kUnderWrapperVar)) {
        write_stderr_line("HANDOFF_DEFER:" + id);
        return kDeferExit;
    }

    // A child never starts a grandchild: it steps aside and lets its parent start
    // the newly installed executable, so a chain never nests deeper than one.
    if (is_set(kHandoffChildVar)) {
        close_listener(context.listener);
        remove_file_quietly(context.ready_file);
        write_stderr_line("HANDOFF_BUBBLE:" + id);
        return kBubbleExit;
    }

    const auto args = child_arguments(context.id, context.live, context.psyche);
    for (;;) {
        print_status(kMarkOk, "HANDOFF:" + id + " target=" + path_text(target));
        close_listener(context.listener);
        remove_file_quietly(context.ready_file);

        // The claim goes on with the child, so that the perch stays claimed for as
        // long as either of the two runs.
        auto exit_code = run_child_and_wait(target, args, child_environment(platform::env_list()), context.claim);
        if (!exit_code) {
            print_warning("HANDOFF_FAILED:" + id + " " + exit_code.error());
            return kFailedStartExit;
        }
        if (*exit_code != kBubbleExit) {
            return *exit_code;
        }

        auto next = handoff_available();
        if (!next) {
            print_warning("HANDOFF_RESPAWN_RACE:" + id + " handoff_available=None after bubble");
            return kBubbleExit;
        }
        print_status(kMarkOk, "HANDOFF_RESPAWN:" + id + " next=" + path_text(*next));
        target = std::move(*next);
    }
}

}  // namespace qiv
