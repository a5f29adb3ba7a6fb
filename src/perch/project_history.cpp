/*
 * Works out which projects a directory belongs to and folds their names into a perch's JSON
 * record. Names come from walking up to the nearest .git and from asking git for the origin URL;
 * the merge works on a JSON array in memory, and update_project_history wraps it in the file's
 * read and write. A failed git run, read or parse turns into an empty optional, an empty string or
 * false. The functions share no state, and records are ordered_json so that members keep their
 * order when the file is rewritten.
 */
#include "perch/project_history.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "base/utf8.h"
#include "perch/home.h"
#include "platform/platform.h"

namespace qiv {
namespace {

using Json = nlohmann::ordered_json;

// The last component as text; none for a root, "." or "..", or a name that does
// not survive the trip to UTF-8 and back (it would name a different directory).
std::optional<std::string> final_component(const fs::path& dir) {
    fs::path name = dir.filename();
    // For "work/app/" filename() is empty and parent_path() is "work/app", which gives "app"; a
    // bare root has no relative part and stays without a name.
    if (name.empty() && dir.has_relative_path()) {
        name = dir.parent_path().filename();  // a trailing separator
    }
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    std::string text = path_text(name);
    if (path_from_utf8(text) != name) {
        return std::nullopt;
    }
    return text;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    auto first = text.find_first_not_of(kSpace);
    // Text of nothing but whitespace has no character to keep; returning here keeps npos out of
    // the arithmetic below.
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// Trimmed standard output of a successful git run, or none.
std::optional<std::string> run_git(const fs::path& dir, std::vector<std::string> args) {
    // -C goes in front of the subcommand, so git works from dir while the process's own current
    // directory stays as it is.
    args.insert(args.begin(), {"-C", path_text(dir)});
    auto run = platform::run_captured("git", args);
    if (!run || run->exit_code != 0 || !is_valid_utf8(run->standard_output)) {
        return std::nullopt;
    }
    return std::string(trim(run->standard_output));
}

// No branch leaves the member out, while an empty string is stored as an empty member. Both times
// start equal; later merges move last_seen alone.
Json new_entry(const std::string& name, const std::optional<std::string>& branch, const std::string& now) {
    Json entry = Json::object();
    entry["name"] = name;
    if (branch) {
        entry["branch"] = *branch;
    }
    entry["first_seen"] = now;
    entry["last_seen"] = now;
    return entry;
}

bool has_string_name(const Json& element) {
    if (!element.is_object()) {
        return false;
    }
    auto name = element.find("name");
    return name != element.end() && name->is_string();
}

// Older records hold bare project names; they become entries with an empty branch,
// unless an entry of that name exists already.
Json normalise_history(const Json& history, const std::string& now) {
    // The names of the object entries are gathered before any string is converted, so ["app",
    // {"name": "app"}] keeps just the object although the string comes first.
    std::set<std::string> names;
    for (const auto& element : history) {
        if (has_string_name(element)) {
            names.insert(element["name"].get<std::string>());
        }
    }
    Json normalised = Json::array();
    for (const auto& element : history) {
        if (!element.is_string()) {
            // Whatever is not a string passes through untouched, even an object without a name, so
            // data of an unknown shape survives the rewrite.
            normalised.push_back(element);
            continue;
        }
        const auto& name = element.get_ref<const std::string&>();
        // insert also fails for a name converted earlier in this loop: of two equal strings the
        // first becomes an entry and the second is dropped.
        if (names.insert(name).second) {
            normalised.push_back(new_entry(name, std::string(), now));
        }
    }
    return normalised;
}

}  // namespace

std::vector<std::string> project_names_for_current_dir() {
    auto cwd = platform::current_dir();
    if (!cwd) {
        return {};
    }
    return project_names_for_dir(*cwd);
}

// The repository's directory name comes first, then the origin's name if it differs: a clone of
// app.git in app-test gives "app-test", "app". Without a repository name the directory's own name
// stands in, and a root gives an empty list.
std::vector<std::string> project_names_for_dir(const fs::path& dir) {
    std::vector<std::string> names;
    auto root = git_root_name(dir);
    if (!root) {
        if (auto own = final_component(dir)) {
            names.push_back(*own);
        }
        return names;
    }
    names.push_back(*root);
    auto remote = git_remote_repo_name(dir);
    if (remote && *remote != *root) {
        names.push_back(*remote);
    }
    return names;
}

std::optional<std::string> git_root_name(const fs::path& dir) {
    fs::path d = dir;
    while (!path_exists(d / ".git")) {
        // A root is its own parent; a relative path ends at the empty path (the
        // current directory), which is looked at once more.
        fs::path parent = d.parent_path();
        if (d.empty() || parent == d) {
            return std::nullopt;
        }
        d = std::move(parent);
    }
    // The name can still be missing here, for a .git in the file system root or one found from the
    // empty path.
    return final_component(d);
}

std::optional<std::string> git_remote_repo_name(const fs::path& dir) {
    auto url = run_git(dir, {"remote", "get-url", "origin"});
    if (!url) {
        return std::nullopt;
    }
    return repo_name_from_url(*url);
}

std::optional<std::string> repo_name_from_url(std::string_view url) {
    if (url.empty()) {
        return std::nullopt;
    }
    // "git@host:team/app.git" loses everything through its last slash, then ".git", which leaves
    // "app". The colon cut serves "host:app.git", which has no slash. A URL that ends in a slash
    // leaves nothing and gives no name.
    if (auto slash = url.rfind('/'); slash != std::string_view::npos) {
        url.remove_prefix(slash + 1);
    }
    if (auto colon = url.rfind(':'); colon != std::string_view::npos) {
        url.remove_prefix(colon + 1);
    }
    if (url.ends_with(".git")) {
        url.remove_suffix(4);
    }
    if (url.empty()) {
        return std::nullopt;
    }
    return std::string(url);
}

// symbolic-ref fails on a detached HEAD, and -q keeps it quiet about that, so the result is empty
// then, as it is outside a repository. A branch without commits still gives its name.
std::string git_branch(const fs::path& dir) {
    return run_git(dir, {"symbolic-ref", "--short", "-q", "HEAD"}).value_or(std::string());
}

Json merge_project_history(const Json& history, const std::vector<std::string>& names,
                           const std::optional<std::string>& branch, const std::string& now) {
    Json merged = normalise_history(history.is_array() ? history : Json::array(), now);
    for (const auto& name : names) {
        // Takes the first entry of that name; a later duplicate in the history keeps its old
        // times. A name that occurs twice in `names` finds the entry appended for it the first
        // time.
        auto match = std::find_if(merged.begin(), merged.end(), [&](const Json& element) {
            return has_string_name(element) && element["name"].get_ref<const std::string&>() == name;
        });
        if (match == merged.end()) {
            merged.push_back(new_entry(name, branch, now));
            continue;
        }
        // operator[] keeps an existing member in place and appends a missing one.
        (*match)["last_seen"] = now;
        // Without a branch the stored one stays; an empty string replaces it.
        if (branch) {
            (*match)["branch"] = *branch;
        }
    }
    return merged;
}

bool update_project_history(std::string_view id, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch) {
    if (names.empty()) {
        return false;
    }
    auto path = flat_info_json_path(id);
    auto text = read_file(path);
    if (!text) {
        return false;
    }
    // With exceptions off, broken JSON gives a discarded value, which is not an object, so the
    // file is left as it was.
    Json record = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) {
        return false;
    }
    auto now = utc_timestamp();
    auto existing = record.find("project_history");
    Json history = existing != record.end() && existing->is_array() ? *existing : Json::array();
    Json merged = merge_project_history(history, names, branch, now);
    // last_seen has a resolution of one second, so equality means that these names were already
    // recorded within this second, and the write is spared.
    if (merged == history) {
        return false;
    }
    record["project_history"] = std::move(merged);
    std::string compact;
    try {
        // dump() throws on a string that is not valid UTF-8; it runs before write_file, so the old
        // record stays intact then.
        compact = record.dump();
    } catch (const Json::exception&) {
        return false;
    }
    return write_file(path, compact).has_value();
}

std::string utc_timestamp() {
    using namespace std::chrono;
    // Both floors round down, so their difference is a time of day from 0 to 86399 s. 90061 s
    // after the epoch is day 1 plus 3661 s, giving "1970-01-02T01:01:01Z".
    auto now = floor<seconds>(system_clock::now());
    auto day = floor<days>(now);
    year_month_day date{day};
    hh_mm_ss time{now - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

}  // namespace qiv
