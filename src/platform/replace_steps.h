// The steps of platform::replace_file that each system takes its own way
// (fs_posix.cpp, fs_win32.cpp); replace_file.cpp puts them in order.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qiv::platform::replace_steps {

/// A path as UTF-8 text for an error message.
std::string path_for_message(const std::filesystem::path& path);

enum class Created { written, name_taken };

/// Creates `temp` only when nothing of that name exists (name_taken otherwise,
/// having created nothing), private; writes `content`, flushes it to stable
/// storage and closes it. Error: the failed step and the system's words; a file
/// it created is left for the caller to remove.
std::expected<Created, ErrorText> write_new_file(const std::filesystem::path& temp, std::string_view content);

/// Renames `temp` over `target`, replacing it in one step; Windows writes the
/// change through and waits a little for a holder of `target`.
std::expected<void, ErrorText> move_over(const std::filesystem::path& temp, const std::filesystem::path& target);

/// POSIX: flushes the directory's entries to stable storage, so that a rename in
/// it outlives a crash of the system. Nothing on Windows (the move wrote through).
/// Failures are ignored: the replacement has happened already.
void sync_directory(const std::filesystem::path& dir);

}  // namespace qiv::platform::replace_steps
