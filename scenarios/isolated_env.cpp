/*
 * Creates one temporary directory tree per process, points the home variables at it and deletes it
 * on request. The root path lives in a function-local static that set-up writes and removal reads,
 * so removal without set-up finds it empty and reports success. Perch ids and the root's own name
 * share one pid-and-nanoseconds suffix.
 */
#include "isolated_env.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <chrono>

#include "perch/home.h"
#include "base/clock.h"
#include "platform/platform.h"
#include "pulses/pulses.h"

namespace qiv::selfcheck {
namespace {

namespace fs = std::filesystem;

std::string pid_and_nanos() {
    return std::to_string(platform::current_pid()) + "-" + std::to_string(wall_clock_nanos().value_or(0));
}

fs::path& isolated_root() {
    static fs::path root;
    return root;
}

/// The set-up body; the failure text when a variable could not be set.
std::optional<std::string> set_up_isolated_env() {
    auto root = platform::temp_dir() / ("yrn-18.7.1-test-" + pid_and_nanos());
    // Recorded before the directories and variables, so that remove_isolated_env still finds the
    // tree when a later step fails.
    isolated_root() = root;
    auto home = root / "yrn";
    (void)make_private_dirs(home);

    const std::pair<std::string_view, std::string> variables[] = {
        {"HOME", path_text(root)},
        {"USERPROFILE", path_text(root)},
        {"YRN_HOME", path_text(home)},
        {"YRN_TRAMPOLINE_GUARD", "1"},
    };
    for (const auto& [name, value] : variables) {
        if (auto set = platform::env_set(name, value); !set) {
            return "Failed to set " + std::string(name) + "=" + value + ": " + set.error();
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> ensure_isolated_env() {
    static std::once_flag once;
    static std::optional<std::string> failure;
    // A variable that fails is reported through `failure`, not thrown, so call_once counts the
    // set-up as done and later calls repeat the same text.
    std::call_once(once, [] { failure = set_up_isolated_env(); });
    if (failure) {
        return std::unexpected(*failure);
    }
    return {};
}

bool remove_isolated_env() {
    const fs::path& root = isolated_root();
    if (root.empty()) return true;
    for (int attempt = 0;; ++attempt) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
        if (!fs::exists(root, ignored)) return true;
        // Gives up after 26 tries with 25 pauses of 200 ms between them, about five seconds of
        // waiting.
        if (attempt == 25) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::string unique_perch_id(std::string_view tag) { return std::string(tag) + "-" + pid_and_nanos(); }

void cleanup_perch(std::string_view id) {
    remove_file_quietly(pulse_file_path(id));
    std::error_code ignored;
    fs::remove_all(flat_perch_dir(id), ignored);
}

}  // namespace qiv::selfcheck
