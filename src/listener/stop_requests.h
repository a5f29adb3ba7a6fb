// Stopping a listener from outside: the stop file, the console interrupt, and the
// three termination checks of each wait-loop iteration.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qiv {

class AgentListener;

/// ".stop" in the perch directory of the id alone (where its spool is), inside `qivery_dir`.
std::filesystem::path stop_file_path(std::string_view id, const std::filesystem::path& qivery_dir);
bool stop_requested(std::string_view id, const std::filesystem::path& qivery_dir);
void clear_stop_file(std::string_view id, const std::filesystem::path& qivery_dir);

/// The one process-wide handler; only sets `flag`. False when one is installed already.
bool install_ctrl_c_handler(std::atomic<bool>& flag);

struct TerminationContext {
    std::string_view id;
    const std::atomic<bool>& flag;
    const std::filesystem::path& ready_file;
    const std::filesystem::path& stop_file;  // stop_file_path of the id, made once
    AgentListener& listener;
};

/// Interrupt, ready file gone, stop file: the first that holds runs its exit
/// sequence (TERMINATED line included) and returns the exit code 0.
std::optional<int> check_termination(TerminationContext context);

}  // namespace qiv
