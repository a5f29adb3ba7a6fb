// The home's settings: qivery/settings.json, written by a person, read by whoever
// needs a setting at the moment it does (a sender once per send). A missing file
// means the defaults; a file that cannot be used means the defaults too, with a
// warning for the caller to show, so that a typo never stops a message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qiv {

/// At most `messages` messages from one perch to another in any `minutes`
/// minutes; either at 0 turns the budget off.
struct PairBudget {
    std::int64_t messages = 30;
    std::int64_t minutes = 10;
    bool on() const { return messages > 0 && minutes > 0; }
    std::int64_t window_secs() const { return minutes * 60; }
};

struct HomeSettings {
    PairBudget pair_budget;
    std::string warning;  // why the file was not used (defaults then), or empty
};

/// The settings of the qivery folder `qivery`.
HomeSettings read_home_settings(const std::filesystem::path& qivery);

/// The settings in `text` (the file's bytes); `where` names the file in a warning.
HomeSettings parse_home_settings(std::string_view text, std::string_view where);

}  // namespace qiv
