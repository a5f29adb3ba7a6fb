/*
 * Turns the home's settings file into a HomeSettings value. read_home_settings deals with the file
 * and hands its text to parse_home_settings, which checks the shape from the outside in; the first
 * problem found ends the work and goes through with_warning. The caller gets a usable budget
 * either way and can tell a rejected file by a warning that is not empty.
 */
#include "perch/settings.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "perch/home.h"
#include "perch/layout.h"

namespace qiv {
namespace {

using Json = nlohmann::json;

/// A count of the budget: a whole number from 0 up to a bound that keeps the
/// window's arithmetic in range.
bool read_count(const Json& budget, const char* key, std::int64_t& into, std::string& problem) {
    // A missing key counts as success and leaves the default in `into`.
    if (!budget.contains(key)) return true;
    const Json& value = budget.at(key);
    constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
    // 10.0 is refused, being a floating-point value. An unsigned number beyond the int64 range
    // turns negative in get() and fails the lower bound. At the largest value window_secs() is
    // 2147483647 * 60 = 128849018820, well within int64.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > kLargest) {
        problem = std::string("\"pair_budget\".\"") + key + "\" must be a whole number from 0 to " +
                  std::to_string(kLargest);
        return false;
    }
    into = value.get<std::int64_t>();
    return true;
}

HomeSettings with_warning(std::string_view where, const std::string& problem) {
    // Starts from fresh defaults, so a good "messages" read before a bad "minutes" is dropped too
    // and the budget is never half from the file.
    HomeSettings defaults;
    defaults.warning = std::string(where) + ": " + problem + "; using the default pair budget (" +
                       std::to_string(defaults.pair_budget.messages) + " messages in " +
                       std::to_string(defaults.pair_budget.minutes) + " min)";
    return defaults;
}

}  // namespace

HomeSettings parse_home_settings(std::string_view text, std::string_view where) {
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return with_warning(where, "not valid JSON");
    if (!parsed.is_object()) return with_warning(where, "not a JSON object");
    HomeSettings settings;
    if (!parsed.contains("pair_budget")) return settings;
    const Json& budget = parsed.at("pair_budget");
    if (!budget.is_object()) return with_warning(where, "\"pair_budget\" must be an object");
    std::string problem;
    if (!read_count(budget, "messages", settings.pair_budget.messages, problem) ||
        !read_count(budget, "minutes", settings.pair_budget.minutes, problem)) {
        return with_warning(where, problem);
    }
    return settings;
}

HomeSettings read_home_settings(const std::filesystem::path& qivery) {
    const auto file = layout::settings(qivery);
    if (!path_exists(file)) return {};
    auto text = read_file(file);
    if (!text) return with_warning(display_path(file), "cannot be read (" + text.error() + ")");
    return parse_home_settings(*text, display_path(file));
}

}  // namespace qiv
