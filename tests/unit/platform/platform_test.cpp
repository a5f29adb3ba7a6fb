#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace qiv::platform {
namespace {

using qiv::testing::make_temp_dir;
using qiv::testing::remove_tree;
using qiv::testing::slurp;
using qiv::testing::spit;

TEST(Platform, ProcessIdentity) {
    EXPECT_TRUE(process_alive(current_pid()));
    EXPECT_FALSE(process_alive(0));
    EXPECT_FALSE(process_alive(4000000000u));
    auto snapshot = process_snapshot();
    if (is_windows()) GTEST_SKIP() << "process table shape differs";
    ASSERT_TRUE(snapshot.has_value());
    auto self = std::find_if(snapshot->begin(), snapshot->end(),
                             [](const ProcessEntry& e) { return e.pid == current_pid(); });
    ASSERT_NE(self, snapshot->end());
    EXPECT_NE(self->parent_pid, 0u);
    auto exe = current_exe_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(self->exe_name, exe->filename().string());
}

TEST(Platform, EnvironmentRoundTrip) {
    const std::string name = "QIV_PLATFORM_TEST_VAR";
    ASSERT_TRUE(env_set(name, "").has_value());
    EXPECT_EQ(env_get(name), std::optional<std::string>(""));  // empty counts as set
    ASSERT_TRUE(env_set(name, "v\xC3\xA4lue").has_value());
    EXPECT_EQ(env_get(name), std::optional<std::string>("v\xC3\xA4lue"));
    auto list = env_list();
    EXPECT_NE(std::find(list.begin(), list.end(), std::pair<std::string, std::string>(name, "v\xC3\xA4lue")),
              list.end());
    ASSERT_TRUE(env_unset(name).has_value());
    EXPECT_FALSE(env_get(name).has_value());
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Same size, same content, same clock tick: only the identity tells two versions
// apart, and nothing of the replacing stays beside the file.
TEST(PlatformReplace, EveryReplaceIsANewFileAndLeavesNothingBeside) {
    auto dir = make_temp_dir("replace");
    // Built in place: g++ 12 for mingw takes a temporary's + for an overrun (-Warray-bounds).
    std::string long_name(200, 'n');
    long_name += ".json";
    for (const std::string& name : {std::string("f.json"), long_name}) {
        SCOPED_TRACE(name.size());
        auto target = dir / name;
        ASSERT_TRUE(replace_file(target, "[]").has_value());
        auto first = file_stamp(target);
        ASSERT_TRUE(first.has_value());
        auto again = replace_file(target, "[]");
        ASSERT_TRUE(again.has_value()) << again.error();
        auto second = file_stamp(target);
        ASSERT_TRUE(second.has_value());
        EXPECT_NE(*first, *second);
        EXPECT_EQ(slurp(target), "[]");
        EXPECT_EQ(names_in(dir), std::set<std::string>{name});
        std::filesystem::remove(target);
    }
    EXPECT_FALSE(rename_replace(dir / "missing", dir / "f.json").has_value());
    remove_tree(dir);
}

TEST(PlatformReplace, AFailedReplaceLeavesWhatWasThereAndNoTemporary) {
    struct Case {
        const char* name;
        std::filesystem::path target;  // below the case's folder
    };
    const Case cases[] = {
        {"into a folder that is missing", std::filesystem::path("missing") / "f.json"},
        {"over a folder", "taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = make_temp_dir("replace-fails");
        spit(dir / "taken" / "inside", "kept");
        spit(dir / "other.json", "old");
        const auto before = names_in(dir);
        auto result = replace_file(dir / c.target, "new");
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with("cannot replace ")) << result.error();
        EXPECT_EQ(names_in(dir), before);
        EXPECT_EQ(slurp(dir / "taken" / "inside"), "kept");
        EXPECT_EQ(names_in(dir / "taken"), std::set<std::string>{"inside"});
        remove_tree(dir);
    }
}

// What a killed writer left is removed by the next replace of the same file once
// its writer has ended; nothing else is touched.
TEST(PlatformReplace, LeftoversOfEndedWritersGoAndNothingElse) {
    auto dir = make_temp_dir("leftovers");
    auto target = dir / "info.json";
    const std::string ended = "4294967280";  // above any pid either system gives out
    std::optional<std::uint32_t> other_live_pid;
    if (auto snapshot = process_snapshot()) {
        for (const auto& entry : *snapshot) {
            if (entry.pid != 0 && entry.pid != current_pid() && process_alive(entry.pid)) {
                other_live_pid = entry.pid;
                break;
            }
        }
    }
    struct Case {
        std::string name;
        bool removed;
    };
    std::vector<Case> cases = {
        {".info.json." + ended + "-00000000000000ab-7.tmp", true},
        // An earlier process that had this pid: its nonce is not this process's.
        {".info.json." + std::to_string(current_pid()) + "-0000000000000000-1.tmp", true},
        {".other.json." + ended + "-00000000000000ab-7.tmp", false},
        {".info.json." + ended + "-not-hex-7.tmp", false},
        {".info.json." + ended + "-00000000000000ab-7.tmp.keep", false},
        {"info.json.tmp", false},
    };
    if (other_live_pid) cases.push_back({".info.json." + std::to_string(*other_live_pid) + "-00000000000000ab-1.tmp", false});
    for (const auto& c : cases) spit(dir / c.name, "left");
    ASSERT_TRUE(replace_file(target, "new").has_value());
    for (const auto& c : cases) {
        EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
    }
    EXPECT_EQ(slurp(target), "new");
    remove_tree(dir);
}

TEST(Platform, FileLockExcludesOtherHolders) {
    auto dir = make_temp_dir("lock");
    auto path = dir / "x.lock";
    std::atomic<bool> second_has_it{false};
    std::atomic<bool> trying{false};
    std::atomic<bool> released{false};
    std::atomic<bool> got_it_while_held{false};
    auto first = lock_file(path);
    ASSERT_TRUE(first.has_value());
    std::thread other([&] {
        trying = true;
        auto second = lock_file(path);
        // Checked by the order of events, not by a pause: the second holder may
        // only get the lock once the first has let it go.
        got_it_while_held = !released.load();
        second_has_it = second.has_value();
    });
    while (!trying.load()) std::this_thread::yield();
    EXPECT_FALSE(second_has_it.load());
    released = true;
    *first = FileLock();  // release
    other.join();
    EXPECT_TRUE(second_has_it.load());
    EXPECT_FALSE(got_it_while_held.load()) << "the second holder got the lock while the first held it";
    remove_tree(dir);
}

// A claim: taken at once or refused at once, its holder's note readable by the
// refused (a lock that covered the bytes would bar that on Windows), free again
// once the holder lets go.
TEST(Platform, TryLockAnswersAtOnceAndLeavesTheNoteReadable) {
    auto dir = make_temp_dir("claim");
    auto path = dir / "x.lock";
    auto first = try_lock_file(path);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->has_value());
    ASSERT_TRUE(write_lock_text(**first, "4242").has_value());
    ASSERT_TRUE(write_lock_text(**first, "17").has_value());  // replaces, not appends

    auto second = try_lock_file(path);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_FALSE(second->has_value()) << "two holders at once";
    EXPECT_EQ(slurp(path), "17");

    first->reset();
    auto third = try_lock_file(path);
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_TRUE(third->has_value()) << "still held after its holder let go";
    third->reset();
    remove_tree(dir);
}

// A probe answers at once, creates nothing and takes nothing: the claim it saw
// held is still held, and one it saw free can be taken right after.
TEST(Platform, ProbeTellsWhetherAClaimIsHeldAndLeavesItAsItWas) {
    auto dir = make_temp_dir("probe");
    auto path = dir / "claims" / "x.lock";
    EXPECT_EQ(probe_claim(path), ClaimState::no_lock_file);
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
    std::filesystem::create_directories(path.parent_path());
    EXPECT_EQ(probe_claim(path), ClaimState::no_lock_file);
    EXPECT_FALSE(std::filesystem::exists(path));

    auto held = try_claim(path);
    ASSERT_TRUE(held.has_value()) << held.error();
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ(probe_claim(path), ClaimState::held);
    EXPECT_EQ(probe_claim(path), ClaimState::held);
    auto second = try_claim(path);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_FALSE(second->has_value()) << "a probe let a second holder in";

    held->reset();
    EXPECT_EQ(probe_claim(path), ClaimState::free);
    auto again = try_claim(path);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->has_value()) << "the probe kept the lock";
    again->reset();
    remove_tree(dir);
}

// A value that names no claim this process was handed (left in an environment by
// someone else, or made up) adopts nothing.
TEST(Platform, AHandedClaimValueThatNamesNoClaimAdoptsNothing) {
    auto dir = make_temp_dir("handed");
    auto path = dir / "x.lock";
    auto held = try_claim(path);
    ASSERT_TRUE(held.has_value() && held->has_value());
    for (std::string value : {"", "x", "7x", "-1", "123456", "123456:", ":1", "123456:1", "1:0"}) {
        SCOPED_TRACE(value);
        auto handed = adopt_handed_claim(path, value);
        EXPECT_EQ(handed.result, HandedClaimResult::not_handed);
        EXPECT_FALSE(handed.lock.has_value());
    }
    EXPECT_EQ(probe_claim(path), ClaimState::held);
    held->reset();
    remove_tree(dir);
}

TEST(Platform, LocalTimeKnowsTheOffset) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto t = local_time(now.count());
    ASSERT_TRUE(t.has_value());
    EXPECT_GE(t->year, 2024);
    EXPECT_LE(std::abs(t->utc_offset_secs), 14 * 3600);
    auto before_epoch = local_time(-86400);
    ASSERT_TRUE(before_epoch.has_value());
    EXPECT_EQ(before_epoch->year, 1969);
}

TEST(Platform, LoopbackRoundTrip) {
    auto listener = tcp_listen_loopback();
    ASSERT_TRUE(listener.has_value()) << listener.error();
    auto address = local_address(*listener);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->host, 0x7F000001u);
    EXPECT_NE(address->port, 0);
    EXPECT_EQ(wait_readable(*listener, 0), WaitResult::timed_out);

    auto client = connect_with_timeout(*address, 2000);
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_EQ(wait_readable(*listener, 2000), WaitResult::ready);
    auto server = accept_connection(*listener);
    ASSERT_TRUE(server.has_value());
    ASSERT_TRUE(send_all(*client, "hello").has_value());
    client->close();
    std::string got;
    char buf[16];
    while (wait_readable(*server, 2000) == WaitResult::ready) {
        auto n = receive_some(*server, buf, sizeof buf);
        ASSERT_TRUE(n.has_value());
        if (*n == 0) break;
        got.append(buf, *n);
    }
    EXPECT_EQ(got, "hello");
}

TEST(Platform, ConnectToClosedPortFails) {
    Ipv4Address address;
    {
        auto listener = tcp_listen_loopback();
        ASSERT_TRUE(listener.has_value());
        address = *local_address(*listener);
    }
    EXPECT_FALSE(connect_with_timeout(address, 2000).has_value());
}

TEST(Platform, ConnectToHostTriesEachAddressOfTheName) {
    auto listener = tcp_listen_loopback();
    ASSERT_TRUE(listener.has_value()) << listener.error();
    const std::uint16_t port = local_address(*listener)->port;
    // "localhost" may name ::1 first, where nothing listens: 127.0.0.1 answers.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto client = connect_to_host(host, port, 2000);
        ASSERT_TRUE(client.has_value()) << client.error();
        ASSERT_EQ(wait_readable(*listener, 2000), WaitResult::ready);
        ASSERT_TRUE(accept_connection(*listener).has_value());
    }
    listener->close();
    auto closed = connect_to_host("127.0.0.1", port, 2000);
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().starts_with("connect")) << closed.error();
    auto unresolvable = connect_to_host("bad host", port, 2000);
    ASSERT_FALSE(unresolvable.has_value());
    EXPECT_TRUE(unresolvable.error().starts_with("resolving bad host: ")) << unresolvable.error();
}

TEST(Platform, CapturedRunAndChildExitCodes) {
    if (is_windows()) GTEST_SKIP() << "uses POSIX tools";
    auto run = run_captured("sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_EQ(run->standard_output, "out\n");
    EXPECT_FALSE(run_captured("qiv-no-such-program-here", {}).has_value());

    ChildLaunch launch{"/bin/sh", {"-c", "exit $CODE"}, {{"CODE", "7"}}};
    EXPECT_EQ(run_child_and_wait(launch).value_or(-1), 7);
    launch.args = {"-c", "kill -TERM $$"};
    EXPECT_EQ(run_child_and_wait(launch).value_or(-1), 128 + 15);
    launch.exe = "/no/such/exe";
    EXPECT_FALSE(run_child_and_wait(launch).has_value());
}

// A connection this process made belongs to its own user, seen from the listener
// (once bytes came in, as Wine needs) and from the sender; a socket with no peer
// cannot be placed at all.
TEST(Platform, SocketOwnerOfOwnConnectionsIsTheOwnUser) {
    auto listener = tcp_listen_loopback();
    ASSERT_TRUE(listener.has_value()) << listener.error();
    auto address = local_address(*listener);
    ASSERT_TRUE(address.has_value());
    auto client = connect_with_timeout(*address, 2000);
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE(send_all(*client, "x").has_value());  // the listener asks once bytes are in
    ASSERT_EQ(wait_readable(*listener, 2000), WaitResult::ready);
    auto server = accept_connection(*listener);
    ASSERT_TRUE(server.has_value()) << server.error();

    struct Case {
        const char* name;
        std::function<std::expected<SocketOwner, ErrorText>()> look_up;
    };
    const Case own[] = {
        {"the peer of the accepted end", [&] { return peer_socket_owner(*server); }},
        {"the listener the connecting end reached", [&] { return listening_socket_owner(*client); }},
    };
    for (const auto& c : own) {
        SCOPED_TRACE(c.name);
        auto owner = c.look_up();
        ASSERT_TRUE(owner.has_value()) << owner.error();
        EXPECT_TRUE(owner->same_user) << owner->account;
        EXPECT_FALSE(owner->account.empty());
    }
    const Case unknown[] = {
        {"a listening socket has no peer", [&] { return peer_socket_owner(*listener); }},
        {"nor has a closed one", [&] { return listening_socket_owner(Socket()); }},
    };
    for (const auto& c : unknown) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.look_up().has_value());
    }
}

TEST(Platform, SecondInterruptHandlerFails) {
#ifndef _WIN32
    // In a process of its own, which no earlier test has given a handler: the first
    // install works, the second fails. (On Windows the console test's child,
    // windows_test_child, checks the same at its start.)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<bool> first{false};
            static std::atomic<bool> second{false};
            if (!install_interrupt_handler(first)) std::_Exit(5);
            std::_Exit(install_interrupt_handler(second) ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
#endif
    static std::atomic<bool> flag{false};
    (void)install_interrupt_handler(flag);  // an earlier test may have installed one
    EXPECT_FALSE(install_interrupt_handler(flag));
}

}  // namespace
}  // namespace qiv::platform
