/*
 * Checks how a project gets its names from directories and git data, and how those names are
 * merged into the project_history member of a perch's info.json. The first tests need only URL
 * strings and bare directories, while GitRepoTest runs the git program against a repository it
 * builds. Merging is tested first as a function on JSON values with a fixed timestamp, then
 * through update_project_history, which rewrites the flat record on disk. That call's result tells
 * whether it wrote: false stands both for a history that would not change and for a record it
 * cannot use.
 */
#include "perch/project_history.h"

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perch/home.h"
#include "platform/platform.h"
#include "test_support.h"

namespace qiv {
namespace {

using Json = nlohmann::ordered_json;
using testing::make_temp_dir;
using testing::remove_tree;
using testing::slurp;
using testing::spit;

// The name is what follows the last slash or colon, less one .git suffix, so repo.git.git gives
// repo.git. When nothing is left, as after a trailing slash or for a bare .git, the result is
// nullopt rather than an empty name.
TEST(RepoNameFromUrl, TakesTheLastPathOrHostComponent) {
    struct Case {
        std::string url;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"https://example.com/org/repo.git", "repo"},
        {"git@example.com:org/repo.git", "repo"},
        {"git@example.com:repo.git", "repo"},
        {"https://example.com/org/repo", "repo"},
        {"https://example.com/org/repo.git.git", "repo.git"},
        {"https://example.com/org/", std::nullopt},
        {".git", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(repo_name_from_url(c.url), c.want);
    }
}

// An entry called .git is enough, so no git program is needed here: app holds an empty directory
// of that name and lib a plain file. The search goes upwards and stops at the first hit, which is
// why lib is named and not the app around it.
TEST(GitRootName, NearestDirectoryHoldingAGitEntry) {
    auto root = make_temp_dir("gitroot");
    fs::create_directories(root / "app" / ".git");
    fs::create_directories(root / "app" / "src" / "deep");
    fs::create_directories(root / "app" / "vendor" / "lib");
    spit(root / "app" / "vendor" / "lib" / ".git", "gitdir: elsewhere\n");  // a worktree or submodule
    fs::create_directories(root / "plain" / "sub");

    EXPECT_EQ(git_root_name(root / "app" / "src" / "deep"), "app");
    EXPECT_EQ(git_root_name(root / "app"), "app");
    EXPECT_EQ(git_root_name(root / "app" / "vendor" / "lib"), "lib");
    // This holds only if no directory above the temporary one has a .git entry, since the search
    // would find that one.
    EXPECT_EQ(git_root_name(root / "plain" / "sub"), std::nullopt);
    // Outside a repository the directory's own name is the fallback.
    EXPECT_EQ(project_names_for_dir(root / "plain" / "sub"), std::vector<std::string>{"sub"});
    // Appending an empty component leaves a trailing separator, and the filename of such a path is
    // empty, so the name has to come from the component before it.
    EXPECT_EQ(project_names_for_dir(root / "plain" / "sub" / ""), std::vector<std::string>{"sub"});
    remove_tree(root);
}

// A real repository, driven through the same captured runner the code uses.
class GitRepoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest calls TearDown after a skip as well, and root_ is then still an empty path.
        if (!platform::run_captured("git", {"--version"})) GTEST_SKIP() << "git is not installed";
        root_ = make_temp_dir("gitrepo");
        app_ = root_ / "app";
        fs::create_directories(app_ / "src");
        // Naming the initial branch keeps the result independent of the init.defaultBranch setting
        // of whoever runs the tests.
        git({"init", "-q", "-b", "trunk"});
    }
    void TearDown() override { remove_tree(root_); }

    // Runs git inside app_ whatever the current directory, with an identity given on the command
    // line so that a commit works on a machine that has none configured. A failed ASSERT leaves
    // only this helper, not the calling test, and its message shows just the last argument.
    void git(std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", path_text(app_), "-c", "user.name=t", "-c", "user.email=t@example.com"});
        auto run = platform::run_captured("git", args);
        ASSERT_TRUE(run && run->exit_code == 0) << args.back();
    }

    fs::path root_;
    fs::path app_;
};

TEST_F(GitRepoTest, NamesComeFromTheTopDirectoryAndTheOriginRemote) {
    EXPECT_EQ(project_names_for_dir(app_ / "src"), std::vector<std::string>{"app"});  // no origin yet
    git({"remote", "add", "origin", "git@example.com:org/service.git"});
    EXPECT_EQ(git_remote_repo_name(app_), "service");
    EXPECT_EQ(project_names_for_dir(app_ / "src"), (std::vector<std::string>{"app", "service"}));
    // The remote now gives the same name as the top directory, and a name is listed once.
    git({"remote", "set-url", "origin", "https://example.com/org/app.git"});
    EXPECT_EQ(project_names_for_dir(app_ / "src"), std::vector<std::string>{"app"});
}

TEST_F(GitRepoTest, BranchIsEmptyWhenDetachedOrOutsideARepository) {
    // The repository has no commit yet, so the branch must be found even while it is unborn.
    EXPECT_EQ(git_branch(app_ / "src"), "trunk");
    // Detaching needs a commit to point at, hence an empty one.
    git({"commit", "-q", "--allow-empty", "-m", "first"});
    git({"checkout", "-q", "--detach"});
    EXPECT_EQ(git_branch(app_), "");
    EXPECT_EQ(git_branch(root_ / "nowhere"), "");
}

// Output is compared as dumped text, so the order of members counts as well as their values;
// ordered_json keeps that order through parsing. In the case with duplicate strings, the first
// "alpha" becomes an entry stamped N, the second goes, and the existing beta keeps its first_seen
// T and branch b while last_seen moves to N.
TEST(MergeProjectHistory, NormalisesAndUpserts) {
    struct Case {
        const char* name;
        const char* history;
        std::vector<std::string> names;
        // With nullopt a new entry gets no branch member and an existing one keeps its value; an
        // empty string is a value like any other and is written.
        std::optional<std::string> branch;
        const char* want;
    };
    const Case cases[] = {
        {"new entry with branch", "[]", {"a"}, "main",
         R"([{"name":"a","branch":"main","first_seen":"N","last_seen":"N"}])"},
        {"new entry without branch", "[]", {"a"}, std::nullopt, R"([{"name":"a","first_seen":"N","last_seen":"N"}])"},
        {"not an array counts as empty", R"({"a":1})", {"a"}, "", R"([{"name":"a","branch":"","first_seen":"N","last_seen":"N"}])"},
        {"strings become entries, duplicates dropped",
         R"(["alpha","alpha",{"name":"beta","branch":"b","first_seen":"T","last_seen":"T"}])", {"beta"}, std::nullopt,
         R"([{"name":"alpha","branch":"","first_seen":"N","last_seen":"N"},{"name":"beta","branch":"b","first_seen":"T","last_seen":"N"}])"},
        {"string beside an entry of that name dropped", R"(["beta",{"name":"beta"}])", {"x"}, std::nullopt,
         R"([{"name":"beta"},{"name":"x","first_seen":"N","last_seen":"N"}])"},
        {"first match only", R"([{"name":"a","branch":"old","last_seen":"T"},{"name":"a","branch":"old","last_seen":"T"}])",
         {"a"}, "new", R"([{"name":"a","branch":"new","last_seen":"N"},{"name":"a","branch":"old","last_seen":"T"}])"},
        {"members keep their order, missing ones appended", R"([{"last_seen":"T","extra":1,"name":"a"}])", {"a"}, "x",
         R"([{"last_seen":"N","extra":1,"name":"a","branch":"x"}])"},
        {"other elements untouched", R"([5,{"nick":"a"},{"name":3},null])", {"a"}, std::nullopt,
         R"([5,{"nick":"a"},{"name":3},null,{"name":"a","first_seen":"N","last_seen":"N"}])"},
        {"names in order, each once", "[]", {"b", "a"}, "m",
         R"([{"name":"b","branch":"m","first_seen":"N","last_seen":"N"},{"name":"a","branch":"m","first_seen":"N","last_seen":"N"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "N" stands in for the timestamp, so a freshly written time is easily told from the "T"
        // already in the input.
        EXPECT_EQ(merge_project_history(Json::parse(c.history), c.names, c.branch, "N").dump(), c.want);
    }
}

class UpdateProjectHistoryTest : public testing::TempHomeTest {
protected:
    fs::path record() const { return flat_info_json_path("lead"); }
};

// The indented input must come back on one line with its other members in place, "b" still ahead
// of "a" inside zeta. Times come from the real clock here, so they are matched by shape; the bare
// string "old" is stamped as well when it turns into an entry.
TEST_F(UpdateProjectHistoryTest, RewritesOnlyTheHistoryCompactly) {
    spit(record(), "{\n  \"qiv_id\": \"lead\",\n  \"project_history\": [\"old\"],\n  \"zeta\": {\"b\": 1, \"a\": 2}\n}");
    ASSERT_TRUE(update_project_history("lead", {"app"}, "trunk"));

    auto text = slurp(record());
    auto stamp = R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")";
    std::regex want(std::string(R"(\{"qiv_id":"lead","project_history":\[)") +
                    R"(\{"name":"old","branch":"","first_seen":)" + stamp + R"(,"last_seen":)" + stamp + R"(\},)" +
                    R"(\{"name":"app","branch":"trunk","first_seen":)" + stamp + R"(,"last_seen":)" + stamp + R"(\})" +
                    R"(\],"zeta":\{"b":1,"a":2\}\})");
    EXPECT_TRUE(std::regex_match(text, want)) << text;
    std::vector<std::string> beside;
    // Listing the folder shows whether writing left a temporary file beside the record.
    for (const auto& entry : fs::directory_iterator(record().parent_path())) {
        beside.push_back(path_text(entry.path().filename()));
    }
    EXPECT_EQ(beside, std::vector<std::string>{"info.json"});
}

TEST_F(UpdateProjectHistoryTest, HistoryAppendedWhenMissing) {
    spit(record(), R"({"qiv_id":"lead","pid":7})");
    ASSERT_TRUE(update_project_history("lead", {"app"}, std::nullopt));
    auto record_json = Json::parse(slurp(record()));
    std::vector<std::string> keys;
    // An ordered_json object iterates in file order, so this proves that the new member goes last
    // and the existing ones do not move.
    for (const auto& item : record_json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"qiv_id", "pid", "project_history"}));
}

TEST_F(UpdateProjectHistoryTest, SecondRunInTheSameSecondWritesNothing) {
    // Retried when the clock crosses a second boundary between the two runs.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt starts from a record without history; otherwise the first call might find
        // nothing to change.
        spit(record(), R"({"qiv_id":"lead"})");
        auto before = utc_timestamp();
        bool first = update_project_history("lead", {"app", "svc"}, "trunk");
        auto written = platform::file_stamp(record());
        bool second = update_project_history("lead", {"app", "svc"}, "trunk");
        auto after = platform::file_stamp(record());
        // Had the second changed, the later call would rightly write a newer last_seen, so the
        // attempt proves nothing. Checking before the expectations keeps such an attempt from
        // counting as a failure.
        if (utc_timestamp() != before) continue;
        EXPECT_TRUE(first);
        EXPECT_FALSE(second);
        EXPECT_EQ(written, after);  // a rewrite by rename would give the file a new identity
        return;
    }
    FAIL() << "the clock never stayed within one second";
}

// Each case must return false and leave the file's bytes alone, even when they cannot be parsed.
// An empty list of names does so although its record is valid.
TEST_F(UpdateProjectHistoryTest, NothingToDoOrUnreadableRecord) {
    struct Case {
        const char* name;
        std::optional<std::string> record;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"no names", R"({"qiv_id":"lead"})", {}},
        {"no record", std::nullopt, {"app"}},
        {"not an object", "[1,2]", {"app"}},
        {"malformed", R"({"qiv_id":)", {"app"}},
        {"invalid UTF-8", "{\"qiv_id\":\"\xff\"}", {"app"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file, without which "no record" would run against the record
        // left by "no names".
        remove_file_quietly(record());
        if (c.record) spit(record(), *c.record);
        EXPECT_FALSE(update_project_history("lead", c.names, "trunk"));
        EXPECT_EQ(slurp(record()), c.record.value_or(""));
    }
}

TEST_F(UpdateProjectHistoryTest, NestedPerchRecordIsNotTouched) {
    // Only the flat record is merged; a nested perch keeps its record without history.
    auto nested = nested_perch_dir("lead", "lead-w3") / "info.json";
    spit(nested, R"({"qiv_id":"lead-w3"})");
    // The test writes no flat record under this name, so there is nothing to merge into, and the
    // call must not fall back to the nested one.
    EXPECT_FALSE(update_project_history("lead-w3", {"app"}, "trunk"));
    EXPECT_EQ(slurp(nested), R"({"qiv_id":"lead-w3"})");
}

}  // namespace
}  // namespace qiv
