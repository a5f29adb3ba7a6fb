/*
 * Checks how the home directory is found from the environment, which paths and marker files lie
 * below it, how files are written whole, and how paths turn into text. The tests that touch the
 * disk work below the fixture's root() and home(), while the pure text tests form a suite of their
 * own. Those about finding the home run through tables of cases and set the variables anew for
 * each one, before the first call that reads them. Failures to find or create a directory are
 * expected as FatalError, those of write_file as a returned error.
 */
#include "perch/home.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/platform.h"
#include "test_support.h"

namespace qiv {
namespace {

using testing::ScopedEnv;
using testing::slurp;
using testing::spit;

// Gives these tests a suite name of their own on top of the shared fixture. GoogleTest does not
// allow TEST and TEST_F in one suite, which is why the tests without a fixture are called
// QiveryPathText.
class QiveryTest : public testing::TempHomeTest {};

// Every variable the home resolution reads, set or cleared for one case.
struct HomeEnv {
    // nullopt means the variable is not set at all, "" that it is set but empty; both are tried
    // below. The cases fill these fields by position, so their order must not change.
    std::optional<std::string> yrn_home, local_app_data, user_profile, xdg_data_home, home;
};

class ScopedHomeEnv {
public:
    // Passes on all five variables, the absent ones too. A variable left alone would keep its
    // value from the shell that started the tests and could decide the result.
    explicit ScopedHomeEnv(const HomeEnv& env)
        : yrn_home_("YRN_HOME", env.yrn_home),
          local_("LOCALAPPDATA", env.local_app_data),
          profile_("USERPROFILE", env.user_profile),
          xdg_("XDG_DATA_HOME", env.xdg_data_home),
          home_("HOME", env.home) {}

private:
    ScopedEnv yrn_home_, local_, profile_, xdg_, home_;
};

TEST_F(QiveryTest, HomeResolutionFollowsTheVariablesInOrder) {
    const std::string r = display_path(root());
    struct Case {
        const char* name;
        HomeEnv env;
        std::string want;  // display_path form
    };
    // YRN_HOME is taken as it is, while the other variables name a general data directory and get
    // "yrn" added. Each case also fills variables of lower rank, so a wrong order shows up as a
    // wrong path. These three hold on every platform, LOCALAPPDATA included.
    std::vector<Case> cases = {
        {"YRN_HOME wins", {r + "/custom", r + "/local", r + "/profile", r + "/xdg", r + "/h"}, r + "/custom"},
        {"empty YRN_HOME falls back", {"", r + "/local", r + "/profile", r + "/xdg", r + "/h"}, r + "/local/yrn"},
        {"unset YRN_HOME falls back", {std::nullopt, r + "/local", std::nullopt, r + "/xdg", r + "/h"},
         r + "/local/yrn"},
    };
    // Only the steps after LOCALAPPDATA depend on the platform: the user profile on Windows, then
    // XDG_DATA_HOME and HOME elsewhere. An empty value counts as unset at each step.
    if (platform::is_windows()) {
        cases.push_back({"empty LOCALAPPDATA, USERPROFILE", {std::nullopt, "", r + "/profile", r + "/xdg", r + "/h"},
                         r + "/profile/AppData/Local/yrn"});
    } else {
        cases.push_back({"empty LOCALAPPDATA, XDG_DATA_HOME", {std::nullopt, "", std::nullopt, r + "/xdg", r + "/h"},
                         r + "/xdg/yrn"});
        cases.push_back({"empty XDG_DATA_HOME, HOME", {std::nullopt, "", std::nullopt, "", r + "/h"},
                         r + "/h/.local/share/yrn"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before home_dir(), which must read the environment on each call: a value
        // remembered from the first case would fail the second.
        ScopedHomeEnv env(c.env);
        fs::path home = home_dir();
        EXPECT_EQ(display_path(home), c.want);
        // Asking for the home also creates it, parents included, since nothing else here made
        // these directories.
        EXPECT_TRUE(fs::is_directory(home));
        EXPECT_EQ(display_path(ensure_qivery_dir()), c.want + "/qivery");
        EXPECT_TRUE(fs::is_directory(home / "qivery"));
        EXPECT_EQ(display_path(ensure_pulses_dir()), c.want + "/pulses");
    }
}

TEST_F(QiveryTest, NoHomeVariableIsFatal) {
    ScopedHomeEnv env(HomeEnv{});
    try {
        (void)home_dir();
        FAIL() << "home_dir() returned without any home variable";
    } catch (const FatalError& e) {
        // The wording is the same on every platform, so it is compared without a platform check.
        EXPECT_EQ(e.message(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
        EXPECT_FALSE(e.cause().empty());
    }
}

TEST_F(QiveryTest, DirectoryThatCannotBeCreatedIsFatalWithItsCause) {
    spit(root() / "blocker", "a file, not a directory");
    struct Case {
        const char* name;
        fs::path yrn_home;
        // The three functions share one signature, so a case can name the one that is to fail.
        fs::path (*call)();
        std::string want;
    };
    // The obstacle moves one level at a time: first the home itself lies below a file, then the
    // home can be made but a file stands where its qivery or pulses directory should be. Each
    // level has its own message.
    const Case cases[] = {
        {"home below a file", root() / "blocker" / "yrn", &home_dir, "Failed to create YRN_HOME directory"},
        {"qivery is a file", root() / "h1", &ensure_qivery_dir, "Failed to create qivery directory"},
        {"pulses is a file", root() / "h2", &ensure_pulses_dir, "Failed to create pulse directory"},
    };
    spit(root() / "h1" / "qivery", "");
    spit(root() / "h2" / "pulses", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv home("YRN_HOME", path_text(c.yrn_home));
        try {
            (void)c.call();
            ADD_FAILURE() << "no FatalError";
        } catch (const FatalError& e) {
            EXPECT_EQ(e.message(), c.want);
            // what() joins the two parts, so a plain catch of std::exception still gets the cause.
            EXPECT_EQ(std::string(e.what()), c.want + ": " + e.cause());
            // The cause names the directory that could not be made.
            EXPECT_TRUE(e.cause().starts_with(display_path(c.yrn_home))) << e.cause();
        }
    }
    EXPECT_EQ(slurp(root() / "h1" / "qivery"), "");
}

// Two processes started in different directories must not land in two homes.
TEST_F(QiveryTest, RelativeHomeSettingsAreRefusedAndRelativeXdgIgnored) {
    const std::string r = display_path(root());
    struct Case {
        const char* name;
        HomeEnv env;
        // Decides which branch a case takes: with a message the call has to throw, without one it
        // has to return the path in want.
        std::string fatal;  // the message, or empty when a home is expected
        std::string want;
    };
    // A relative value stops the program although usable variables of lower rank are set. This
    // differs from an empty value, which falls through to the next: quietly using another home
    // would hide the mistake.
    std::vector<Case> cases = {
        {"relative YRN_HOME", {"relhome", r + "/local", r + "/profile", r + "/xdg", r + "/h"},
         "YRN_HOME must be an absolute path", ""},
        {"relative LOCALAPPDATA", {std::nullopt, "rel/local", r + "/profile", r + "/xdg", r + "/h"},
         "LOCALAPPDATA must be an absolute path", ""},
    };
    // The XDG specification says that relative paths are to be ignored, so this one falls through
    // to HOME and is not fatal. Windows is left out, as HOME is not used there.
    if (!platform::is_windows()) {
        cases.push_back({"relative XDG_DATA_HOME", {std::nullopt, std::nullopt, std::nullopt, "relxdg", r + "/h"}, "",
                         r + "/h/.local/share/yrn"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHomeEnv env(c.env);
        if (c.fatal.empty()) {
            EXPECT_EQ(display_path(home_dir()), c.want);
            continue;
        }
        try {
            (void)home_dir();
            ADD_FAILURE() << "no FatalError";
        } catch (const FatalError& e) {
            EXPECT_EQ(e.message(), c.fatal);
        }
    }
    // The refusal has to come before any directory is made; otherwise "relhome" would appear
    // wherever the test was started.
    EXPECT_FALSE(fs::exists(fs::current_path() / "relhome"));
}

TEST_F(QiveryTest, PerchDirectoriesAreJoinedUnderQivery) {
    fs::path qivery = home() / "qivery";
    // These functions only build paths. The nested one needs the parent's id as well, since a
    // nested perch lies inside the directory of its parent.
    EXPECT_EQ(flat_perch_dir("lead"), qivery / "lead");
    EXPECT_EQ(flat_info_json_path("lead"), qivery / "lead" / "info.json");
    EXPECT_EQ(nested_perch_dir("lead", "lead-w3"), qivery / "lead" / "nested" / "lead-w3");
    EXPECT_EQ(info_json_in(qivery / "x"), qivery / "x" / "info.json");
    EXPECT_EQ(ready_in(qivery / "x"), qivery / "x" / "ready");
    // Only the qivery directory comes into being; perch directories do not.
    EXPECT_TRUE(fs::is_directory(qivery));
    EXPECT_FALSE(path_exists(qivery / "lead"));
}

TEST_F(QiveryTest, IdleMarkerFollowsThePerchDirectory) {
    clear_idle_ready("lead");  // absent marker, absent directory: nothing happens
    EXPECT_FALSE(is_idle_ready("lead"));
    // Setting the marker must not create the perch, or a late call could bring back a directory
    // already removed. mark_has_messages, tested next, does the opposite.
    set_idle_ready("lead");  // the perch directory does not exist yet: ignored
    EXPECT_FALSE(is_idle_ready("lead"));

    fs::create_directories(home() / "qivery" / "lead" / "nested" / "lead-w3");
    // Only the id is given, without the parent: the marker has to find its way to the nested
    // directory under lead. Setting it a second time below changes nothing, and one clear is
    // enough to remove it.
    set_idle_ready("lead-w3");
    EXPECT_TRUE(is_idle_ready("lead-w3"));
    EXPECT_TRUE(path_exists(home() / "qivery" / "lead" / "nested" / "lead-w3" / ".idle-ready"));
    set_idle_ready("lead-w3");
    EXPECT_TRUE(is_idle_ready("lead-w3"));
    clear_idle_ready("lead-w3");
    EXPECT_FALSE(is_idle_ready("lead-w3"));
}

TEST_F(QiveryTest, HasMessagesMarkerCreatesTheDirectoryAndTruncates) {
    fs::path dir = home() / "qivery" / "new-perch";
    mark_has_messages(dir);
    EXPECT_EQ(slurp(dir / ".has-messages"), "");
    // Old content makes the second call worth testing: it has to empty an existing marker, not
    // just find it there.
    spit(dir / ".has-messages", "left over");
    mark_has_messages(dir);
    EXPECT_EQ(slurp(dir / ".has-messages"), "");
}

TEST_F(QiveryTest, WriteFileReplacesWholeAndLeavesNothingBeside) {
    fs::path dir = root() / "w";
    fs::create_directories(dir);
    spit(dir / "info.json", "old content that is longer");
    // The file id tells a replaced file from one rewritten in place, which the content alone
    // cannot. Replacing matters because a reader then sees the old text or the new one, never half
    // of it.
    auto before = platform::file_stamp(dir / "info.json");
    ASSERT_TRUE(write_file(dir / "info.json", "{\"pid\":1}"));
    EXPECT_EQ(slurp(dir / "info.json"), "{\"pid\":1}");
    EXPECT_NE(platform::file_stamp(dir / "info.json")->file_id, before->file_id) << "replaced, not rewritten in place";
    // A marker has nothing to write halfway: it is made in place.
    ASSERT_TRUE(write_file(dir / "ready", ""));
    EXPECT_EQ(slurp(dir / "ready"), "");
    std::set<std::string> names;
    // Collects all names in the directory, so a temporary file left over from the replacement
    // would show up as an additional entry.
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(path_text(entry.path().filename()));
    EXPECT_EQ(names, (std::set<std::string>{"info.json", "ready"}));
}

TEST_F(QiveryTest, WriteFileReportsAMissingDirectory) {
    auto result = write_file(root() / "missing" / "info.json", "x");
    // A missing parent is reported as an error with a text and is not created along the way.
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_FALSE(path_exists(root() / "missing"));
}

TEST_F(QiveryTest, WriteFileRefusesToReplaceADirectory) {
    fs::create_directories(root() / "target" / "inside");
    EXPECT_FALSE(write_file(root() / "target", "x"));
    // The directory is not empty, and its content has to survive the refused write.
    EXPECT_TRUE(fs::is_directory(root() / "target" / "inside"));
}

TEST(QiveryPathText, DisplayPathNormalisesSeparatorsAndTheExtendedPrefix) {
    struct Case {
        std::string in, want;
    };
    // Backslashes become slashes first, so both spellings of the extended prefix are recognised.
    // It counts only at the start: "a\?\b" keeps its question mark. In the fourth case, taking
    // "//?/" off once leaves "//?/C:/x", which must stay as it is.
    const Case cases[] = {
        {"C:\\work\\proj", "C:/work/proj"},
        {"\\\\?\\C:\\work\\proj", "C:/work/proj"},
        {"//?/C:/work/proj", "C:/work/proj"},
        {"//?///?/C:/x", "//?/C:/x"},  // the prefix is removed once only
        {"/home/a/proj", "/home/a/proj"},
        {"a\\?\\b", "a/?/b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(display_path(path_from_utf8(c.in)), c.want);
    }
}

TEST(QiveryPathText, TextRoundTripsAndReplacesInvalidParts) {
    // Holds UTF-8 sequences of two, three and four bytes, each of which must come back unchanged.
    const std::string valid = "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x90\xA6";
    EXPECT_EQ(path_text(path_from_utf8(valid)), valid);
    // Windows stores paths as wide characters, so raw bytes can be tested only elsewhere. The
    // literal below is split after \xFF because the b that follows would otherwise be read as part
    // of the hex escape.
    if (!platform::is_windows()) {
        // Raw bytes that are not UTF-8 each become one replacement character.
        EXPECT_EQ(path_text(fs::path(std::string("a\xFF" "b\xC3"))), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
        // These three bytes have the form of a UTF-8 sequence but encode a surrogate, which UTF-8
        // forbids. They are therefore replaced one by one, giving three replacement characters and
        // not one.
        EXPECT_EQ(path_text(fs::path(std::string("\xED\xA0\x80"))), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    }
}

}  // namespace
}  // namespace qiv
