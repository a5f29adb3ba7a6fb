// A listener started from one qiv hands its perch to the copy installed as the
// host's plugin: the copy serves the perch and the first one ends with its code.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launch/plugin_lookup.h"
#include "listener/status_lines.h"
#include "perch/claim.h"
#include "perch/home.h"
#include "qiv_fixture.h"
#include "store/registry.h"

namespace qiv::testing {
namespace {

constexpr std::string_view kId = "handoff-perch";

class HandoffEndToEndTest : public QivCliTest {
protected:
    fs::path installed_qiv() const { return user_dir() / "plugin" / path_from_utf8(installed_exe_name()); }

    /// Installs a copy of the built qiv as the plugin that the listener's profile names.
    void install_plugin_copy() const {
        fs::create_directories(installed_qiv().parent_path());
        fs::copy_file(QIV_EXE, installed_qiv());
        nlohmann::json entry = {{"installPath", path_text(installed_qiv().parent_path())}};
        nlohmann::json list = {{"plugins", {{"yrn@brimox", nlohmann::json::array({entry})}}}};
        spit(user_dir() / ".claude" / "plugins" / "installed_plugins.json", list.dump());
    }

    static std::vector<std::string> listen_args() {
        return {"poll", std::string(kId), "listen", "--poll-interval-ms", "100"};
    }
};

TEST_F(HandoffEndToEndTest, InstalledCopyServesThePerchUntilStopped) {
    install_plugin_copy();
    const std::string id(kId);
    ChildProcess& parent = start(listen_args());

    const std::string handing_over =
        status_line_text(kMarkOk, "HANDOFF:" + id + " target=" + path_text(installed_qiv()));
    ASSERT_TRUE(parent.wait_for_stderr(handing_over, kStartTimeout)) << parent.stderr_text();
    // Both listeners write to the same stderr: the parent's READY, then the child's.
    ASSERT_TRUE(wait_until([&] { return lines_with(parent.stderr_text(), "READY:" + id).size() == 2; },
                           kStartTimeout))
        << parent.stderr_text();
    const std::string err = parent.stderr_text();
    EXPECT_LT(err.find(handing_over), err.rfind("READY:" + id)) << "the child starts after the handoff line";

    // Sent before or after the child registers, the message reaches it (by TCP, or
    // through the spool it drains) and comes out on the shared stdout.
    RunResult sent = run({"send", id, "hello from the test"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_TRUE(parent.wait_for_stdout("hello from the test", kStartTimeout))
        << "stdout:\n" << parent.stdout_text() << "stderr:\n" << parent.stderr_text();

    RunResult stopped = run({"stop", id});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(parent.wait_exit(kEndTimeout), 0) << parent.stderr_text();
    EXPECT_EQ(lines_with(parent.stderr_text(), "TERMINATED:" + id).size(), 1u) << parent.stderr_text();
    EXPECT_TRUE(lines_with(parent.stderr_text(), "HANDOFF_FAILED").empty());
}

// The child serves under the claim its parent took, and goes on holding it when
// the parent is killed: a second listener is refused while the child serves, and
// may start once it has ended.
TEST_F(HandoffEndToEndTest, AChildGoesOnHoldingTheClaimWhenItsParentIsKilled) {
    install_plugin_copy();
    const std::string id(kId);
    ChildProcess& parent = start(listen_args());
    ASSERT_TRUE(wait_until([&] { return lines_with(parent.stderr_text(), "READY:" + id).size() == 2; },
                           kStartTimeout))
        << parent.stderr_text();
    // Registered under its own pid: the child is up and serving.
    std::optional<std::uint32_t> child;
    ASSERT_TRUE(wait_until([&] {
        child = lookup_pid(id, qivery());
        return child && *child != static_cast<std::uint32_t>(parent.pid());
    }, kStartTimeout));
    // The test did not start the child; it ends it however the test ends.
    struct EndChild {
        std::uint32_t pid;
        ~EndChild() {
            if (qiv_process_runs(pid)) end_process(static_cast<int>(pid));
        }
    } end_child{*child};

    parent.force_end();
    ASSERT_TRUE(parent.wait_exit(kEndTimeout).has_value());
    ASSERT_TRUE(qiv_process_runs(*child));

    RunResult second = run(listen_args());
    EXPECT_EQ(second.exit_code, 1) << second.err;
    EXPECT_NE(second.err.find("DUPLICATE:" + id + " already has an active listener (pid " + std::to_string(*child) +
                              ")"),
              std::string::npos)
        << second.err;
    RunResult sent = run({"send", id, "still served"});
    EXPECT_TRUE(sent.out.starts_with("delivered to " + id)) << sent.out << sent.err;

    RunResult stopped = run({"stop", id, "--wait"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    fs::remove(installed_qiv());  // the next listener keeps the perch itself
    ChildProcess& next = start(listen_args());
    EXPECT_TRUE(next.wait_for_stderr("READY:" + id, kStartTimeout)) << next.stderr_text();
}

// A hand-off child of a parent that passes no claim on (an earlier release) runs
// under the parent's claim as it always has: the perch, its ready file and its
// inbox stay as the parent left them, and it says no READY.
TEST_F(HandoffEndToEndTest, AChildOfAParentThatPassesNoClaimLeavesThePerchAsItWas) {
    const std::string id(kId);
    ChildProcess& parent = start_listener(id);
    const fs::path left = perch_dir(id) / "inbox" / "left.msg";
    spit(left, "from before");
    ChildProcess& child = start(listen_args(), {{"QIV_HANDOFF_CHILD", "1"}});
    ASSERT_TRUE(wait_until([&] { return lookup_pid(id, qivery()) == static_cast<std::uint32_t>(child.pid()); },
                           kStartTimeout))
        << child.stderr_text();
    EXPECT_EQ(child.stderr_text().find("READY"), std::string::npos) << child.stderr_text();
    EXPECT_EQ(child.stderr_text().find("DUPLICATE"), std::string::npos) << child.stderr_text();
    EXPECT_TRUE(fs::exists(left));
    EXPECT_TRUE(fs::exists(perch_dir(id) / "ready"));
    child.force_end();
    parent.force_end();
}

TEST_F(HandoffEndToEndTest, WrapperDefersAndAChildBubblesUp) {
    install_plugin_copy();
    const std::string id(kId);
    struct Case {
        std::string name;
        EnvChanges env;
        int want_code;
        std::string want_line;
        bool ready_left;
    };
    const std::vector<Case> cases = {
        {"under a wrapper", {{"QIV_UNDER_WRAPPER", "1"}}, 2, "HANDOFF_DEFER:" + id + "\n", true},
        {"wrapper wins over child", {{"QIV_UNDER_WRAPPER", ""}, {"QIV_HANDOFF_CHILD", "1"}}, 2,
         "HANDOFF_DEFER:" + id + "\n", true},
        {"handoff child", {{"QIV_HANDOFF_CHILD", "1"}}, 42, "HANDOFF_BUBBLE:" + id + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(perch_dir(id));
        ChildProcess& listener = start(listen_args(), c.env);
        EXPECT_EQ(listener.wait_exit(kEndTimeout), c.want_code) << listener.stderr_text();
        const std::string err = listener.stderr_text();
        EXPECT_NE(err.find(c.want_line), std::string::npos) << err;
        EXPECT_EQ(err.find("HANDOFF:"), std::string::npos) << "no child may be started\n" << err;
        EXPECT_EQ(fs::exists(perch_dir(id) / "ready"), c.ready_left);
    }
}

}  // namespace
}  // namespace qiv::testing
