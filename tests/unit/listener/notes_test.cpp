/*
 * Checks how the listener treats commune and signoff notes at three depths: clearing a perch
 * directory, filtering scanned notes against those already reported, and running a whole note step
 * against a bound listener in a temporary home. The fixture keeps the seen set, scan cache and
 * start time between steps, so consecutive steps in a test act like consecutive turns of the loop.
 * Outcomes are read from stderr, the companion's spool, the registry and the files left in the
 * perch. A signoff written before the start time is forwarded and the listener carries on; one
 * written at or after it ends the listener.
 */
#include "listener/notes.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener/event_writer.h"
#include "listener/status_lines.h"
#include "perch/home.h"
#include "platform/platform.h"
#include "store/registry.h"
#include "store/spool.h"
#include "test_support.h"
#include "listener/registration.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using testing::make_temp_dir;
using testing::remove_tree;
using testing::slurp;
using testing::spit;

TEST(ClearPerchStatus, RemovesSignoffMarkersAndMessageFilesOnly) {
    auto dir = make_temp_dir("clear");
    struct Case {
        std::string name;
        bool stays;
    };
    // The inbox rows fix the match precisely: the name must end in a lower-case ".msg" with
    // something before it. So "a.msg" goes, while ".msg", "c.MSG", "a.msg.bak" and "msg" stay.
    const Case cases[] = {
        {"ready", false},         {"poison", false},       {".idle-ready", false},  {".has-messages", false},
        {"status", true},         {"info.json", true},     {"inbox/a.msg", false},  {"inbox/b.msg", false},
        {"inbox/.msg", true},     {"inbox/c.MSG", true},   {"inbox/a.msg.bak", true}, {"inbox/a.txt", true},
        {"inbox/msg", true},
    };
    // Every file exists before the single clearing call, so a removal that reaches too far shows
    // up on a neighbouring row.
    for (const auto& c : cases) {
        spit(dir / c.name, "x");
    }
    clear_perch_status(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(dir / c.name), c.stays);
    }
    remove_tree(dir);
}

TEST(ClearPerchStatus, MissingDirectoryIsQuiet) {
    auto dir = make_temp_dir("clear-missing");
    EXPECT_NO_THROW(clear_perch_status(dir / "absent"));
    remove_tree(dir);
}

TEST(TakeNewNotes, ReportsEachNoteOnceWhileItStays) {
    const PerchNote commune{"commune", "/w/.claude/lead-commune.md"};
    const PerchNote signoff{"signoff", "/w/.claude/lead-signoff.md"};
    std::set<std::string> seen;

    // With an empty set both notes are new, and they come back in the order they were passed.
    EXPECT_EQ(take_new_notes(seen, {commune, signoff}), (std::vector<PerchNote>{commune, signoff}));
    EXPECT_TRUE(take_new_notes(seen, {commune, signoff}).empty());
    // The commune note disappears: it is forgotten, and new again when it returns.
    EXPECT_TRUE(take_new_notes(seen, {signoff}).empty());
    // Comparing the whole set shows that the vanished commune path was erased, not just left out
    // of the result. The set holds paths, not kinds.
    EXPECT_EQ(seen, std::set<std::string>{signoff.path});
    // Only commune is new here: signoff stayed in the set through the previous call.
    EXPECT_EQ(take_new_notes(seen, {commune, signoff}), std::vector<PerchNote>{commune});
}

// A perch "lead" with a bound listener, a working directory with a .claude note
// directory, and the psyche companion's spool as the place where forwards land.
class PerchNotesTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        work_ = root() / "work";
        fs::create_directories(work_ / ".claude");
        perch_dir_ = flat_perch_dir(kId);
        ready_ = ready_in(perch_dir_);
        // The ready file is in place before each step, so its presence afterwards tells a
        // continuing listener from an ended one.
        spit(ready_, "");
        auto bound = bind_listener(kId, 100ms);
        ASSERT_TRUE(bound.has_value()) << bound.error();
        listener_.emplace(std::move(*bound));
    }

    void TearDown() override {
        // A step that meets a fresh signoff has already closed the listener, so only one that is
        // still open is closed here.
        if (listener_ && !listener_->closed()) {
            close_listener(*listener_);
        }
        // Destroy the listener before the base class takes the temporary home down, the reverse of
        // the order in SetUp.
        listener_.reset();
        TempHomeTest::TearDown();
    }

    // The "lead-" prefix is written out and has to agree with kId, from which note_files works out
    // the names to look for.
    fs::path note(std::string_view kind) const { return work_ / ".claude" / ("lead-" + std::string(kind) + ".md"); }

    // fs::canonical throws for a missing path, so call this only while the note is on disk.
    std::string note_text(std::string_view kind) const { return display_path(fs::canonical(note(kind))); }

    // Runs one note step with stderr captured.
    std::optional<int> step(std::string& err, const fs::path& base) {
        ::testing::internal::CaptureStderr();
        auto files = note_files(base, kId);
        // Through a scan cache, as the listener scans, turn after turn.
        auto code = handle_perch_notes(NoteContext{kId, files, seen_, start_, ready_, *listener_, perch_dir_, &cache_});
        err = ::testing::internal::GetCapturedStderr();
        return code;
    }

    // Peeking leaves the rows undelivered, so the result accumulates over the steps of a test. A
    // failed read is recorded as a failure and yields an empty list.
    std::vector<std::string> forwarded() const {
        auto rows = peek_undelivered_by_id("lead-psyche");
        EXPECT_TRUE(rows.has_value());
        std::vector<std::string> bodies;
        for (const auto& row : rows.value_or(std::vector<SpoolRow>{})) {
            EXPECT_EQ(row.from_id, kId);
            bodies.push_back(row.body);
        }
        return bodies;
    }

    // The time is set after the write, because writing the file would replace it with the current
    // time.
    void make_note(std::string_view kind, std::chrono::system_clock::time_point written) {
        spit(note(kind), "bye");
        fs::last_write_time(note(kind), std::chrono::file_clock::from_sys(written));
    }

    static constexpr std::string_view kId = "lead";
    fs::path work_;
    fs::path perch_dir_;
    fs::path ready_;
    std::set<std::string> seen_;
    NoteScanCache cache_;
    // Taken when the fixture is constructed; tests place their notes before or after this instant
    // to make them stale or fresh.
    std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
    std::optional<AgentListener> listener_;
};

TEST_F(PerchNotesTest, ScanFindsCommuneFirstWithResolvedForwardSlashPaths) {
    EXPECT_TRUE(scan_perch_notes(note_files(work_, kId)).empty());
    // Signoff is created first, so finding commune first in the result cannot come from creation
    // order.
    spit(note("signoff"), "");
    spit(note("commune"), "");
    // A base spelled with "." still yields the resolved path.
    auto notes = scan_perch_notes(note_files(work_ / "." / "", kId));
    EXPECT_EQ(notes, (std::vector<PerchNote>{{"commune", note_text("commune")}, {"signoff", note_text("signoff")}}));
    for (const auto& n : notes) {
        EXPECT_EQ(n.path.find('\\'), std::string::npos) << n.path;
        EXPECT_EQ(n.path.find("/./"), std::string::npos) << n.path;
    }
}

TEST_F(PerchNotesTest, StaleSignoffIsForwardedAfterCommuneAndReportedOnce) {
    make_note("commune", start_ - 1h);
    make_note("signoff", start_ - 1h);
    std::string err;

    EXPECT_EQ(step(err, work_), std::nullopt);
    EXPECT_EQ(err, status_line(kMarkOk, "INIT-STALE-SIGNOFF:lead (file_drop emitted; listener continues)"));
    EXPECT_EQ(forwarded(), (std::vector<std::string>{render_file_drop("commune", note_text("commune"), kId),
                                                     render_file_drop("signoff", note_text("signoff"), kId)}));
    // The ready file and the registry entry both survive, which is what "listener continues" means
    // in practice.
    EXPECT_TRUE(fs::exists(ready_));
    EXPECT_TRUE(lookup_address(kId, ensure_qivery_dir()).has_value());

    EXPECT_EQ(step(err, work_), std::nullopt);
    EXPECT_EQ(err, "");
    // Still the two rows from the first step: the second step forwarded nothing.
    EXPECT_EQ(forwarded().size(), 2u);

    // Gone and back: reported again, still stale.
    fs::remove(note("signoff"));
    // This step has to run while the note is absent. A path is forgotten only when a scan does not
    // find it; without this turn the recreated note would still count as seen and not be reported.
    EXPECT_EQ(step(err, work_), std::nullopt);
    // One second before the start is as stale as an hour before it, and the third forward below
    // comes from this note alone.
    make_note("signoff", start_ - 1s);
    EXPECT_EQ(step(err, work_), std::nullopt);
    EXPECT_EQ(err, status_line(kMarkOk, "INIT-STALE-SIGNOFF:lead (file_drop emitted; listener continues)"));
    EXPECT_EQ(forwarded().size(), 3u);
}

TEST_F(PerchNotesTest, FreshSignoffEndsListenerAndClearsMarkers) {
    // The "ready" file is missing from this list because SetUp has already written it; the check
    // on removed files below includes it.
    for (auto name : {"poison", ".idle-ready", ".has-messages", "inbox/a.msg", "inbox/keep.txt", "status", "info.json"}) {
        spit(perch_dir_ / name, "x");
    }
    make_note("commune", start_ - 1h);
    make_note("signoff", start_ + 1s);
    std::string err;

    EXPECT_EQ(step(err, work_), std::optional<int>(0));
    EXPECT_EQ(err, status_line(kMarkStop, "STOP:lead (signoff dropped)"));
    // Both notes reach the companion even though the step ends the listener, so stopping does not
    // cut the forwarding short.
    EXPECT_EQ(forwarded(), (std::vector<std::string>{render_file_drop("commune", note_text("commune"), kId),
                                                     render_file_drop("signoff", note_text("signoff"), kId)}));
    EXPECT_TRUE(listener_->closed());
    EXPECT_FALSE(lookup_address(kId, ensure_qivery_dir()).has_value());
    for (auto gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg"}) {
        EXPECT_FALSE(fs::exists(perch_dir_ / gone)) << gone;
    }
    for (auto kept : {"inbox/keep.txt", "status", "info.json"}) {
        EXPECT_TRUE(fs::exists(perch_dir_ / kept)) << kept;
    }
}

TEST_F(PerchNotesTest, SignoffWrittenAtTheStartInstantIsFresh) {
    // A whole second is exact on every file system's time resolution.
    start_ = std::chrono::floor<std::chrono::seconds>(start_);
    // Written time and start time are equal here, so the comparison must count a signoff as stale
    // only when it is strictly earlier than the start.
    make_note("signoff", start_);
    std::string err;
    EXPECT_EQ(step(err, work_), std::optional<int>(0));
}

// A forward never waits on the companion's listener (a send would hold the loop
// for seconds while frames already read wait unanswered): it goes straight into
// the companion's spool, even while a listener is registered for it, here one
// that never answers.
TEST_F(PerchNotesTest, AForwardGoesIntoTheCompanionsSpoolWithoutTouchingItsListener) {
    auto companion = platform::tcp_listen_loopback();
    ASSERT_TRUE(companion);
    auto address = platform::local_address(*companion);
    ASSERT_TRUE(address);
    ASSERT_TRUE(register_agent("lead-psyche", *address, ensure_qivery_dir()));
    make_note("commune", start_ - 1h);
    std::string err;
    EXPECT_EQ(step(err, work_), std::nullopt);
    EXPECT_EQ(forwarded(), std::vector<std::string>{render_file_drop("commune", note_text("commune"), kId)});
    // A timeout of 0 looks once without waiting. That is enough, since a connection made during
    // the step would already be queued on the listening socket.
    EXPECT_EQ(platform::wait_readable(*companion, 0), platform::WaitResult::timed_out)
        << "the forward connected to the companion's listener";
    EXPECT_TRUE(unregister_agent("lead-psyche", ensure_qivery_dir()));
}

TEST_F(PerchNotesTest, NoBaseDirectoryLooksForNothing) {
    // This note would end the listener if it were found, so the quiet result shows that an empty
    // base stops the search itself.
    make_note("signoff", start_ + 1s);
    std::string err;
    EXPECT_EQ(step(err, fs::path()), std::nullopt);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(seen_.empty());
    EXPECT_TRUE(forwarded().empty());
    EXPECT_TRUE(fs::exists(ready_));
}

}  // namespace
}  // namespace qiv
