#include "listener/handoff.h"

#include <cctype>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launch/plugin_lookup.h"
#include "listener/status_lines.h"
#include "perch/home.h"
#include "platform/platform.h"
#include "test_support.h"
#include "listener/registration.h"

namespace qiv {
namespace {

using qiv::testing::make_temp_dir;
using qiv::testing::remove_tree;
using qiv::testing::ScopedEnv;
using qiv::testing::slurp;
using qiv::testing::spit;

using EnvList = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- fake child
//
// The respawn loop is exercised with real child processes: copies of this test
// binary installed as the plugin. A copy started with kFakeListenerDir set never
// reaches main(); it plays one round of a scripted listener and exits:
//   <dir>/plan   one line per round: "<exit code>[\t<from>[\t<to>]]"; with <from>
//                and <to> the child renames <from> over <to> before exiting, with
//                <from> alone it removes <from> (how a test changes or removes the
//                installed plugin between rounds);
//   <dir>/calls  one line appended per round: the name of the directory the child
//                was started from, then what it saw of the two handoff variables.

constexpr std::string_view kFakeListenerDir = "QIV_TEST_FAKE_LISTENER_DIR";

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
        parts.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.emplace_back(text.substr(start));
    return parts;
}

bool names_handoff_variable(std::string name) {
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name == "QIV_HANDOFF_CHILD" || name == "YRN_TRAMPOLINE_GUARD";
}

int fake_listener_round(const fs::path& dir) {
    auto plan = split(slurp(dir / "plan"), '\n');
    auto step = split(plan.front(), '\t');
    plan.erase(plan.begin());
    std::string rest;
    for (const auto& line : plan) rest += (rest.empty() ? "" : "\n") + line;
    spit(dir / "plan", rest);

    if (step.size() >= 3) {
        (void)platform::rename_replace(path_from_utf8(step[1]), path_from_utf8(step[2]));
    } else if (step.size() == 2) {
        remove_file_quietly(path_from_utf8(step[1]));
    }

    int variables = 0;
    for (const auto& [name, value] : platform::env_list()) variables += names_handoff_variable(name) ? 1 : 0;
    auto exe = platform::current_exe_path();
    std::string call = (exe ? path_text(exe->parent_path().filename()) : "?") +
                       " QIV_HANDOFF_CHILD=" + platform::env_get("QIV_HANDOFF_CHILD").value_or("-") +
                       " YRN_TRAMPOLINE_GUARD=" + platform::env_get("YRN_TRAMPOLINE_GUARD").value_or("-") +
                       " variables=" + std::to_string(variables) + "\n";
    spit(dir / "calls", slurp(dir / "calls") + call);
    return std::stoi(step.front());
}

[[maybe_unused]] const bool fake_listener_mode = [] {
    if (auto dir = platform::env_get(kFakeListenerDir)) {
        platform::exit_process(fake_listener_round(path_from_utf8(*dir)));
    }
    return false;
}();

// ------------------------------------------------------------- pure helpers

TEST(HandoffChildArgumentsTest, PsycheWinsOverLive) {
    struct Case {
        bool live, psyche;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {false, false, {"poll", "agent 7", "listen"}},
        {true, false, {"poll", "agent 7", "listen", "--live"}},
        {false, true, {"poll", "agent 7", "listen", "--psyche"}},
        {true, true, {"poll", "agent 7", "listen", "--psyche"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "live=" << c.live << " psyche=" << c.psyche);
        EXPECT_EQ(child_arguments("agent 7", c.live, c.psyche), c.want);
    }
}

TEST(HandoffChildEnvironmentTest, ReplacesHandoffVariablesInAnyCaseAndAppendsThem) {
    const EnvList current = {
        {"PATH", "/bin"},
        {"qiv_handoff_child", "stale"},
        {"HOME", "/home/a"},
        {"Yrn_Trampoline_Guard", "0"},
        {"QIV_HANDOFF_CHILD", "0"},
        {"QIV_HANDOFF_CHILDREN", "kept"},
        {"A", ""},
    };
    const EnvList want = {
        {"PATH", "/bin"}, {"HOME", "/home/a"}, {"QIV_HANDOFF_CHILDREN", "kept"}, {"A", ""},
        {"QIV_HANDOFF_CHILD", "1"}, {"YRN_TRAMPOLINE_GUARD", "1"},
    };
    EXPECT_EQ(child_environment(current), want);
    EXPECT_EQ(child_environment({}), (EnvList{{"QIV_HANDOFF_CHILD", "1"}, {"YRN_TRAMPOLINE_GUARD", "1"}}));
}

// -------------------------------------------------------------- run_handoff

// A listener of perch "agent-1" in a temp home, a profile whose plugin list names
// install/first, and two installed copies of this binary (install/first and
// install/second) that act as scripted children.
class HandoffTest : public qiv::testing::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ready_ = root() / "perch" / "ready";
        spit(ready_, "");
        fake_dir_ = root() / "fake";
        fs::create_directories(fake_dir_);
        env_.emplace_back("USERPROFILE", path_text(root() / "profile"));
        env_.emplace_back("QIV_UNDER_WRAPPER", std::nullopt);
        env_.emplace_back("QIV_HANDOFF_CHILD", std::nullopt);
        env_.emplace_back(std::string(kFakeListenerDir), path_text(fake_dir_));
        listener_.emplace(Endpoint(std::chrono::milliseconds(500), platform::Socket{}, platform::Ipv4Address{}),
                          ListenerRegistration(std::string(kId), root() / "qivery", AgentRow{}));
    }
    void TearDown() override {
        listener_.reset();
        while (!env_.empty()) env_.pop_back();
        TempHomeTest::TearDown();
    }

    static constexpr std::string_view kId = "agent-1";

    fs::path plugin_list() const { return root() / "profile" / ".claude" / "plugins" / "installed_plugins.json"; }
    fs::path installed_exe(std::string_view dir) const {
        return root() / "install" / dir / path_from_utf8(installed_exe_name());
    }
    std::string plugin_list_text(std::string_view dir) const {
        nlohmann::json entry = {{"installPath", path_text(installed_exe(dir).parent_path())}};
        return nlohmann::json{{"plugins", {{"yrn@brimox", nlohmann::json::array({entry})}}}}.dump();
    }

    /// Installs copies of the running binary and points the plugin list at `first`.
    void install_fake_children() {
        auto running = platform::current_exe_path();
        ASSERT_TRUE(running.has_value());
        for (auto dir : {"first", "second"}) {
            fs::create_directories(installed_exe(dir).parent_path());
            // Windows will not remove a link to the image of a running program, so
            // there a link would outlive the test; a copy can be removed.
            std::error_code link_error;
            if (!platform::is_windows()) fs::create_hard_link(*running, installed_exe(dir), link_error);
            if (platform::is_windows() || link_error) fs::copy_file(*running, installed_exe(dir));
        }
        spit(plugin_list(), plugin_list_text("first"));
    }
    void write_plan(std::string_view plan) const { spit(fake_dir_ / "plan", plan); }
    std::string calls() const { return slurp(fake_dir_ / "calls"); }

    int handoff(const fs::path& target) {
        HandoffContext context{kId, false, false, ready_, *listener_};
        return run_handoff(context, target);
    }

    fs::path ready_;
    fs::path fake_dir_;
    std::deque<ScopedEnv> env_;  // restored newest first
    std::optional<AgentListener> listener_;
};

TEST_F(HandoffTest, WrapperDefersWithoutCleaningUpEvenForAChild) {
    env_.emplace_back("QIV_UNDER_WRAPPER", "");
    env_.emplace_back("QIV_HANDOFF_CHILD", "1");
    ::testing::internal::CaptureStderr();
    int code = handoff(root() / "nowhere");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "HANDOFF_DEFER:agent-1\n");
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(fs::exists(ready_));
    EXPECT_FALSE(listener_->closed());
}

TEST_F(HandoffTest, ChildBubblesUpAfterClosing) {
    env_.emplace_back("QIV_HANDOFF_CHILD", "");  // an empty value counts as set
    ::testing::internal::CaptureStderr();
    int code = handoff(root() / "nowhere");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "HANDOFF_BUBBLE:agent-1\n");
    EXPECT_EQ(code, 42);
    EXPECT_FALSE(fs::exists(ready_));
    EXPECT_TRUE(listener_->closed());
}

TEST_F(HandoffTest, RespawnLoopEndsWithTheChildsCode) {
    // Lower-case variants are distinct variables only outside Windows; there the
    // child must still see exactly one upper-case copy of each.
    std::optional<ScopedEnv> stale;
    if (!platform::is_windows()) stale.emplace("qiv_handoff_child", "stale");
    install_fake_children();
    const auto first = installed_exe("first");
    const auto second = installed_exe("second");
    const std::string list = path_text(plugin_list());
    const std::string next_list = list + ".next";

    const std::string seen = " QIV_HANDOFF_CHILD=1 YRN_TRAMPOLINE_GUARD=1 variables=2\n";
    auto handing_over = [](const fs::path& target) {
        return status_line(kMarkOk, "HANDOFF:agent-1 target=" + path_text(target));
    };
    struct Case {
        std::string name;
        std::string plan;
        int want_code;
        std::string want_stderr;
        std::string want_calls;
    };
    const std::vector<Case> cases = {
        {"child ends cleanly", "0", 0, handing_over(first), "first" + seen},
        {"child's own code is passed on", "3", 3, handing_over(first), "first" + seen},
        {"bubble, then the newly installed executable",
         "42\t" + next_list + "\t" + list + "\n7", 7,
         handing_over(first) + status_line(kMarkOk, "HANDOFF_RESPAWN:agent-1 next=" + path_text(second)) +
             handing_over(second),
         "first" + seen + "second" + seen},
        {"bubble, then the plugin is gone", "42\t" + list, 42,
         handing_over(first) + warning_line("HANDOFF_RESPAWN_RACE:agent-1 handoff_available=None after bubble"),
         "first" + seen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(plugin_list(), plugin_list_text("first"));
        spit(next_list, plugin_list_text("second"));
        spit(ready_, "");
        spit(fake_dir_ / "calls", "");
        write_plan(c.plan);

        ::testing::internal::CaptureStderr();
        int code = handoff(first);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want_stderr);
        EXPECT_EQ(code, c.want_code);
        EXPECT_EQ(calls(), c.want_calls);
        EXPECT_FALSE(fs::exists(ready_));
        EXPECT_TRUE(listener_->closed());
    }
}

TEST_F(HandoffTest, ChildThatCannotStartEndsWithOne) {
    const auto missing = root() / "install" / "none" / path_from_utf8(installed_exe_name());
    ::testing::internal::CaptureStderr();
    int code = handoff(missing);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    // The launch error's own words come from the system; the line around them is fixed.
    const std::string handing_over = status_line(kMarkOk, "HANDOFF:agent-1 target=" + path_text(missing));
    const std::string shape = warning_line("HANDOFF_FAILED:agent-1 @");
    const std::string head = handing_over + shape.substr(0, shape.find('@'));
    const std::string tail = shape.substr(shape.find('@') + 1);
    EXPECT_TRUE(err.starts_with(head)) << err;
    EXPECT_TRUE(err.ends_with(tail)) << err;
    EXPECT_GT(err.size(), head.size() + tail.size()) << "the error text is missing";
    EXPECT_FALSE(fs::exists(ready_));
    EXPECT_TRUE(listener_->closed());
}

}  // namespace
}  // namespace qiv
