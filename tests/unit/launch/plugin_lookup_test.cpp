/*
 * Checks find_installed_exe, handoff_available and same_executable against real files in a temp
 * tree. The tests point USERPROFILE and HOME at profile directories, write a plugin list under
 * .claude/plugins and put placeholder executables in the install directories it names. A lookup
 * goes from the variable to the list to the first entry's installPath, and yields a path only if
 * the executable is there. Environment and current directory belong to the whole process, so each
 * test puts them back.
 */
#include "launch/plugin_lookup.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "perch/home.h"
#include "platform/platform.h"
#include "test_support.h"

namespace qiv {
namespace {

using qiv::testing::make_temp_dir;
using qiv::testing::remove_tree;
using qiv::testing::ScopedEnv;
using qiv::testing::spit;

// A temp dir holding two profiles and two plugin installations; USERPROFILE and
// HOME are restored afterwards.
class SpawnPluginLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_temp_dir("plugins");
        fs::create_directories(profile_a());
        fs::create_directories(profile_b());
        fs::create_directories(install_dir("first"));
        fs::create_directories(install_dir("second"));
    }
    void TearDown() override {
        // The guards would otherwise live until the fixture object is destroyed, after TearDown,
        // and the variables would meanwhile name directories that are already gone.
        userprofile_.reset();
        home_.reset();
        remove_tree(root_);
    }

    fs::path profile_a() const { return root_ / "profile a"; }
    fs::path profile_b() const { return root_ / "profile b"; }
    fs::path install_dir(std::string_view name) const { return root_ / "install" / name; }
    fs::path installed_exe(std::string_view name) const {
        return install_dir(name) / path_from_utf8(installed_exe_name());
    }
    void install_exe(std::string_view name) const { spit(installed_exe(name), "binary"); }

    /// The plugin list text with each "@name@" replaced by that install dir as a JSON string.
    static std::string with_dirs(std::string text, const SpawnPluginLookupTest& test) {
        for (std::string name : {"first", "second"}) {
            std::string marker = "@" + name + "@";
            // dump() adds the quotes and escapes backslashes, so a marker stands unquoted in the
            // list text and a Windows path still gives valid JSON.
            std::string value = nlohmann::json(path_text(test.install_dir(name))).dump();
            // The search starts from the front after each replacement, so it ends only because the
            // inserted path does not contain the marker itself.
            for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
                text.replace(at, marker.size(), value);
            }
        }
        return text;
    }
    void write_plugin_list(const fs::path& profile, std::string_view text) const {
        // No test creates .claude/plugins itself, so spit has to make the missing parents.
        spit(profile / ".claude" / "plugins" / "installed_plugins.json", with_dirs(std::string(text), *this));
    }

    void set_profiles(std::optional<fs::path> userprofile, std::optional<fs::path> home) {
        // Both old guards go before new ones are made, so that a new guard saves the original
        // value and not the one set by the previous case.
        userprofile_.reset();
        home_.reset();
        userprofile_.emplace("USERPROFILE", userprofile ? std::optional(path_text(*userprofile)) : std::nullopt);
        home_.emplace("HOME", home ? std::optional(path_text(*home)) : std::nullopt);
    }

    fs::path root_;
    std::optional<ScopedEnv> userprofile_;
    std::optional<ScopedEnv> home_;
};

TEST_F(SpawnPluginLookupTest, FindsOnlyTheFirstEntrysExecutableUnderTheProfile) {
    const std::string first_only = R"({"plugins":{"yrn@brimox":[{"installPath":@first@}]}})";
    struct Case {
        std::string name;
        std::optional<std::string> list_in_a;  // USERPROFILE's plugin list
        std::optional<std::string> list_in_b;  // HOME's plugin list
        bool userprofile_set;
        bool home_set;
        std::vector<std::string> installed;
        std::optional<std::string> want;  // install dir name
    };
    // Rows that expect nothing still install "first", so their nullopt comes from the list or the
    // variables and not from a missing file. Two rows differ: one installs only "second", where
    // moving on to a later entry would return a path, and the last installs nothing.
    const std::vector<Case> cases = {
        {"USERPROFILE's list", first_only, std::nullopt, true, true, {"first"}, "first"},
        {"HOME when USERPROFILE is unset", std::nullopt, first_only, false, true, {"first"}, "first"},
        {"USERPROFILE wins even without a list", std::nullopt, first_only, true, true, {"first"}, std::nullopt},
        {"neither variable", first_only, first_only, false, false, {"first"}, std::nullopt},
        {"no list file", std::nullopt, std::nullopt, true, true, {"first"}, std::nullopt},
        {"not JSON", "{\"plugins\":", std::nullopt, true, false, {"first"}, std::nullopt},
        {"top level not an object", "[1]", std::nullopt, true, false, {"first"}, std::nullopt},
        {"no plugins member", R"({"other":{}})", std::nullopt, true, false, {"first"}, std::nullopt},
        {"entry is an object", R"({"plugins":{"yrn@brimox":{"installPath":@first@}}})", std::nullopt, true, false,
         {"first"}, std::nullopt},
        {"empty array", R"({"plugins":{"yrn@brimox":[]}})", std::nullopt, true, false, {"first"}, std::nullopt},
        {"installPath a number", R"({"plugins":{"yrn@brimox":[{"installPath":7}]}})", std::nullopt, true, false,
         {"first"}, std::nullopt},
        {"first element not an object", R"({"plugins":{"yrn@brimox":["x",{"installPath":@first@}]}})",
         std::nullopt, true, false, {"first"}, std::nullopt},
        {"later entries ignored when the first lacks its executable",
         R"({"plugins":{"yrn@brimox":[{"installPath":@first@},{"installPath":@second@}]}})", std::nullopt, true,
         false, {"second"}, std::nullopt},
        {"later entries ignored when the first has one",
         R"({"plugins":{"yrn@brimox":[{"installPath":@first@},{"installPath":@second@}]}})", std::nullopt, true,
         false, {"first", "second"}, "first"},
        {"other members ignored",
         R"({"version":2,"plugins":{"a@b":[1],"yrn@brimox":[{"scope":"user","installPath":@first@}]}})",
         std::nullopt, true, false, {"first"}, "first"},
        {"missing executable", first_only, std::nullopt, true, false, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one temp tree, so the previous lists and executables are cleared.
        // Without this the last case, which installs nothing, would find the "first" executable
        // left by the case before it.
        remove_tree(profile_a() / ".claude");
        remove_tree(profile_b() / ".claude");
        remove_tree(root_ / "install");
        fs::create_directories(install_dir("first"));
        fs::create_directories(install_dir("second"));
        if (c.list_in_a) write_plugin_list(profile_a(), *c.list_in_a);
        if (c.list_in_b) write_plugin_list(profile_b(), *c.list_in_b);
        for (const auto& name : c.installed) install_exe(name);
        set_profiles(c.userprofile_set ? std::optional(profile_a()) : std::nullopt,
                     c.home_set ? std::optional(profile_b()) : std::nullopt);

        auto found = find_installed_exe();
        if (c.want) {
            // ASSERT keeps the next line from dereferencing an empty optional, and it ends the
            // whole test, so later cases do not run after such a failure.
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(*found, installed_exe(*c.want));
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
    }
}

TEST_F(SpawnPluginLookupTest, HandoffOnlyToAnotherExecutable) {
    set_profiles(profile_a(), std::nullopt);
    write_plugin_list(profile_a(), R"({"plugins":{"yrn@brimox":[{"installPath":@first@}]}})");

    EXPECT_EQ(handoff_available(), std::nullopt) << "nothing installed yet";

    install_exe("first");
    EXPECT_EQ(handoff_available(), installed_exe("first"));

    // The running executable reached through a link: same file, no handoff.
    auto running = platform::current_exe_path();
    ASSERT_TRUE(running.has_value());
    // create_symlink fails if the name is taken, so the placeholder has to go first.
    fs::remove(installed_exe("first"));
    std::error_code link_error;
    fs::create_symlink(*running, installed_exe("first"), link_error);
    // Creating links can need a privilege the account lacks, notably on Windows, so failure skips
    // the rest; the expectations above have been checked by then.
    if (link_error) GTEST_SKIP() << "symbolic links unavailable: " << link_error.message();
    EXPECT_EQ(handoff_available(), std::nullopt);
}

TEST_F(SpawnPluginLookupTest, SameExecutableComparesCanonicalPathsWhenTextDiffers) {
    install_exe("first");
    install_exe("second");
    const auto exe = installed_exe("first");
    const auto name = path_from_utf8(installed_exe_name());
    struct Case {
        std::string name;
        fs::path a, b;
        bool want;
    };
    // Equal text counts as the same executable even if the file is missing. When the text differs,
    // both paths have to resolve to one file: install/second/../first leads to install/first, so
    // that row is true, while root/gone and root/./gone name one place but resolve to nothing and
    // count as different.
    const std::vector<Case> cases = {
        {"identical text", exe, exe, true},
        {"identical text, file missing", root_ / "gone", root_ / "gone", true},
        {"dot segments, same file", install_dir("second") / ".." / "first" / name, exe, true},
        {"different files", exe, installed_exe("second"), false},
        {"both unresolvable, different text", root_ / "gone", root_ / "." / "gone", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(same_executable(c.a, c.b), c.want);
        EXPECT_EQ(same_executable(c.b, c.a), c.want);
    }
}

// A relative or empty profile would make the project directory the agent works in
// decide which executable takes over the perch.
TEST_F(SpawnPluginLookupTest, ProfileMustBeAbsolute) {
    // With root_ as current directory, "" and "." would lead to this list and "profile a" to the
    // one below, and both lists name an installed executable. A nullopt therefore means the value
    // was refused, not that there was nothing to find.
    write_plugin_list(root_, R"({"plugins":{"yrn@brimox":[{"installPath":@first@}]}})");
    write_plugin_list(profile_a(), R"({"plugins":{"yrn@brimox":[{"installPath":@first@}]}})");
    install_exe("first");
    auto saved_cwd = fs::current_path();
    fs::current_path(root_);
    struct Case {
        std::optional<std::string> userprofile;
        std::optional<std::string> home;
    };
    for (const Case& c : {Case{"", std::nullopt}, Case{".", std::nullopt}, Case{std::nullopt, ""},
                          Case{"profile a", std::nullopt}}) {
        SCOPED_TRACE("USERPROFILE=" + c.userprofile.value_or("<unset>") + " HOME=" + c.home.value_or("<unset>"));
        ScopedEnv userprofile("USERPROFILE", c.userprofile);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(find_installed_exe(), std::nullopt);
    }
    // TearDown deletes root_, which some platforms refuse while it is the current directory. The
    // check in the loop is an EXPECT, so a failed case still gets here.
    fs::current_path(saved_cwd);
}

}  // namespace
}  // namespace qiv
