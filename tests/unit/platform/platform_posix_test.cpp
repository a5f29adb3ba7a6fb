// The POSIX side of who may come in: modes of what qiv creates whatever the umask,
// and the owner of another account's sockets.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "other_user.h"
#include "platform/platform.h"
#include "store/sqlite.h"
#include "test_support.h"

namespace qiv::platform {
namespace {

using namespace std::chrono_literals;
using qiv::testing::kOtherUid;
using qiv::testing::OtherUserChild;
using qiv::testing::report_line;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

// Whatever the umask, even one that takes the owner's own bits: directories 0700,
// files 0600, a database and the journal files the engine makes beside it too.
TEST(PlatformPosix, WhatQivCreatesIsPrivateWhateverTheUmask) {
    for (mode_t mask : {0000, 0022, 0077, 0277}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        auto dir = qiv::testing::make_temp_dir("modes");
        std::vector<std::filesystem::path> made;
        {
            ScopedUmask umask(mask);
            auto nested = dir / "a" / "b";
            ASSERT_TRUE(make_private_directory(nested, DirAccess::owner_only, WhenExisting::keep));
            ASSERT_TRUE(write_private_file(nested / "file", "text"));
            ASSERT_TRUE(replace_file(nested / "replaced", "text"));
            ASSERT_TRUE(lock_file(nested / "x.lock"));
            auto db = sqlite::open_wal(nested / "spool.db");
            ASSERT_TRUE(db) << db.error().message;
            ASSERT_TRUE(sqlite::exec(db->get(), "CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
            made = {dir / "a", nested, nested / "file", nested / "replaced", nested / "x.lock", nested / "spool.db",
                    nested / "spool.db-wal", nested / "spool.db-shm"};
            for (const auto& path : made) {
                EXPECT_EQ(mode_of(path), std::filesystem::is_directory(path) ? 0700u : 0600u) << path;
            }
        }
        qiv::testing::remove_tree(dir);
    }
}

// A file size limit makes the write itself fail halfway, after the temporary file
// exists: the place a full disk would stop it.
TEST(PlatformPosix, AReplaceWhoseWriteFailsLeavesTheOldFileAndNoTemporary) {
    auto dir = qiv::testing::make_temp_dir("replace-limit");
    auto target = dir / "info.json";
    ASSERT_TRUE(replace_file(target, "old"));
    std::expected<void, ErrorText> result;
    {
        struct rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        result = replace_file(target, std::string(64 * 1024, 'n'));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, saved_handler);
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("cannot write"), std::string::npos) << result.error();
    EXPECT_EQ(qiv::testing::slurp(target), "old");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"info.json"});
    qiv::testing::remove_tree(dir);
}

// An entry an earlier release left open loses group and other access, nothing
// more; what another user owns, or a symbolic link, is left as it is.
TEST(PlatformPosix, MakePrivateTakesOnlyGroupAndOtherAccess) {
    auto dir = qiv::testing::make_temp_dir("tighten");
    struct Case {
        const char* name;
        std::filesystem::path path;
        mode_t before;
        mode_t after;
    };
    const Case cases[] = {
        {"open directory", dir / "d", 0755, 0700},
        {"open file", dir / "f", 0644, 0600},
        {"read-only file", dir / "r", 0444, 0400},
        {"private file", dir / "p", 0600, 0600},
    };
    std::filesystem::create_directory(dir / "d");
    for (const auto& c : cases) {
        if (!std::filesystem::exists(c.path)) qiv::testing::spit(c.path, "x");
        ::chmod(c.path.c_str(), c.before);
    }
    std::filesystem::create_symlink(dir / "f", dir / "link");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_private(c.path);
        EXPECT_EQ(mode_of(c.path), c.after);
    }
    ::chmod((dir / "f").c_str(), 0644);
    make_private(dir / "link");
    EXPECT_EQ(mode_of(dir / "f"), 0644u);
    qiv::testing::remove_tree(dir);
}

// A connection from the other account, and a port it listens on, are named as its
// and never as ours.
TEST(PlatformPosix, AnotherUsersSocketsAreNamedAsTheirs) {
    if (auto why = qiv::testing::other_user_unavailable()) GTEST_SKIP() << *why;
    const std::string theirs = "uid " + std::to_string(kOtherUid);

    auto listener = tcp_listen_loopback();
    ASSERT_TRUE(listener);
    auto address = *local_address(*listener);
    OtherUserChild peer([&](int report) {
        auto connection = connect_with_timeout(address, 2000);
        if (!connection || !send_all(*connection, "x")) return 1;
        report_line(report, "sent");
        ::pause();
        return 0;
    });
    ASSERT_EQ(peer.next_report(10s), "sent");
    auto accepted = accept_connection(*listener);
    ASSERT_TRUE(accepted);
    auto owner = peer_socket_owner(*accepted);
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_FALSE(owner->same_user);
    EXPECT_EQ(owner->account, theirs);

    OtherUserChild server([](int report) {
        auto listening = tcp_listen_loopback();
        if (!listening) return 1;
        report_line(report, std::to_string(local_address(*listening)->port));
        ::pause();
        return 0;
    });
    auto port = server.next_report(10s);
    ASSERT_TRUE(port);
    auto connection = connect_with_timeout({0x7F000001, static_cast<std::uint16_t>(std::stoi(*port))}, 2000);
    ASSERT_TRUE(connection);
    auto listening = listening_socket_owner(*connection);
    ASSERT_TRUE(listening) << listening.error();
    EXPECT_FALSE(listening->same_user);
    EXPECT_EQ(listening->account, theirs);
}

// A flock belongs to the open file: a descriptor of the holder's open file (as a
// child inherits it) adopts the claim, and is not passed on further; a descriptor
// of any other file adopts nothing.
TEST(PlatformPosix, AHandedClaimIsAdoptedThroughTheHoldersOpenFileOnly) {
    auto dir = qiv::testing::make_temp_dir("adopt");
    auto path = dir / "x.lock";
    auto held = try_claim(path);
    ASSERT_TRUE(held.has_value() && held->has_value());
    const int other = ::open((dir / "other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    auto foreign = adopt_handed_claim(path, std::to_string(other));
    EXPECT_EQ(foreign.result, HandedClaimResult::not_handed);
    ::close(other);

    const int shared = ::dup(static_cast<int>((*held)->handle()));  // as an inherited one: no close-on-exec
    ASSERT_GE(shared, 0);
    auto adopted = adopt_handed_claim(path, std::to_string(shared));
    ASSERT_EQ(adopted.result, HandedClaimResult::adopted);
    ASSERT_TRUE(adopted.lock.has_value());
    EXPECT_EQ(::fcntl(shared, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    held->reset();
    EXPECT_EQ(probe_claim(path), ClaimState::held) << "the claim lapsed with the first holder";
    adopted.lock.reset();
    EXPECT_EQ(probe_claim(path), ClaimState::free);
    qiv::testing::remove_tree(dir);
}

// The claim's descriptor reaches the child it is passed to, named in its
// environment, and no other child; a stale value of the variable never does.
TEST(PlatformPosix, AClaimIsPassedOnlyToTheChildItIsHandedTo) {
    auto dir = qiv::testing::make_temp_dir("pass");
    auto held = try_claim(dir / "x.lock");
    ASSERT_TRUE(held.has_value() && held->has_value());
    const std::string fd = std::to_string((*held)->handle());
    struct Case {
        const char* name;
        const FileLock* claim;
        std::string script;
    };
    const Case cases[] = {
        {"handed", &**held, "test \"$QIV_HANDED_CLAIM\" = " + fd + " && test -e /dev/fd/" + fd},
        {"not handed", nullptr, "test -z \"${QIV_HANDED_CLAIM+set}\" && ! test -e /dev/fd/" + fd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildLaunch launch;
        launch.exe = "/bin/sh";
        launch.args = {"-c", c.script};
        launch.env = {{"PATH", "/usr/bin:/bin"}, {"QIV_HANDED_CLAIM", "3"}};
        launch.claim = c.claim;
        EXPECT_EQ(run_child_and_wait(launch).value_or(-1), 0);
    }
    auto captured = run_captured("sh", {"-c", "test -e /dev/fd/" + fd + " && echo leaked"});
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->standard_output, "");
    held->reset();
    qiv::testing::remove_tree(dir);
}

}  // namespace
}  // namespace qiv::platform
