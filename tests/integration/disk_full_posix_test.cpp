// A home on a disk that fills up: qiv says the disk is full, in send and in
// status, calls no file corrupt that is not, and a send that failed leaves no
// perch behind. The disk is a small tmpfs mounted over the test's home, which
// takes the right to mount (root in CI); elsewhere the test says why it skips.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv_fixture.h"

namespace qiv::testing {
namespace {

using DiskFullTest = QivCliTest;

/// A tmpfs of `size` mounted at `dir` while it lives; detached however the test ends.
class SmallDisk {
public:
    SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
        fs::create_directories(dir);
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            why_not_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::string why_not_;
};

/// Writes `file` until the disk has no room left; true when it got there.
bool fill_up(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(4096, 'x');
    bool full = false;
    for (int i = 0; i < 1 << 20 && !full; ++i) {
        if (::write(fd, block.data(), block.size()) < 0) full = errno == ENOSPC;
    }
    // The last bytes that fit, one at a time.
    while (full && ::write(fd, block.data(), 1) == 1) {
    }
    ::close(fd);
    return full;
}

TEST_F(DiskFullTest, SendAndStatusSayTheDiskIsFullAndASendThatFailedLeavesNoPerch) {
    SmallDisk disk(home(), "1m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why_not();
    ASSERT_EQ(run({"send", "lead", "before"}).exit_code, 0);
    ASSERT_TRUE(fill_up(home() / "filler"));

    struct Case {
        std::string target;
        bool perch_existed;
    };
    for (const Case& c : std::vector<Case>{{"lead", true}, {"newbie", false}, {"lead-w1", false}}) {
        SCOPED_TRACE(c.target);
        RunResult sent = run({"send", c.target, std::string(64 * 1024, 'z')});
        EXPECT_EQ(sent.exit_code, 1) << sent.out;
        EXPECT_TRUE(sent.err.starts_with("qiv: the disk is full")) << sent.err;
        EXPECT_EQ(fs::exists(perch_dir(c.target)), c.perch_existed);
    }
    EXPECT_FALSE(fs::exists(perch_dir("lead") / "nested")) << "the nested perch's parent folders were made";

    RunResult status = run({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out.find("corrupt"), std::string::npos) << status.out;
    // The engine's bare words only inside the ones that say what to do.
    for (std::size_t at = status.out.find("disk I/O error"); at != std::string::npos;
         at = status.out.find("disk I/O error", at + 1)) {
        EXPECT_TRUE(status.out.substr(0, at).ends_with("the disk is full (")) << status.out;
    }
    RunResult one = run({"status", "lead"});
    EXPECT_EQ(one.out.find("corrupt"), std::string::npos) << one.out;

    // Room again: everything works as before.
    fs::remove(home() / "filler");
    RunResult again = run({"send", "newbie", "after"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    RunResult peeked = run({"peek", "lead"});
    EXPECT_NE(peeked.out.find("before"), std::string::npos) << peeked.out;
}

}  // namespace
}  // namespace qiv::testing
