// The Windows platform layer where it differs from POSIX: the child launch and
// its flags, the captured run of a program found on PATH, the console interrupt,
// canonical paths, local time over the whole FILETIME range, and the process table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/windows_seams.h"
#include "test_support.h"

namespace qiv::platform {
namespace {

namespace fs = std::filesystem;
using qiv::testing::make_temp_dir;
using qiv::testing::remove_tree;
using qiv::testing::ScopedEnv;
using qiv::testing::slurp;
using qiv::testing::spit;

// Converts in two calls: the first, given no buffer, returns the byte count, the second fills a
// string of that size. The length is passed explicitly, so no terminator is counted. An empty path
// gives 0 and so an empty string.
std::string utf8(const fs::path& path) {
    const std::wstring& wide = path.native();
    int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                     nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// The helper program has to be built into the same directory as the test executable.
fs::path test_child() { return current_exe_path()->parent_path() / "windows_test_child.exe"; }

// Builds the expected command line by plain quoting, with no escaping, so it suits only arguments
// without quotes or a trailing backslash. The closing NUL is part of the result because the
// recorder appends one too.
std::u16string quoted_command_line(const fs::path& exe, const std::vector<std::u16string>& args) {
    std::u16string line = u"\"" + std::u16string(exe.native().begin(), exe.native().end()) + u"\"";
    for (const auto& arg : args) line += u" \"" + arg + u"\"";
    line.push_back(u'\0');
    return line;
}

// Replaces the process's standard handles for the length of a test.
class ScopedStdHandles {
public:
    // The old handles are read in the initializer list, before the body replaces them. The new
    // ones are only borrowed: the caller still closes them.
    ScopedStdHandles(HANDLE in, HANDLE out, HANDLE err)
        : saved_{::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetStdHandle(STD_ERROR_HANDLE)} {
        ::SetStdHandle(STD_INPUT_HANDLE, in);
        ::SetStdHandle(STD_OUTPUT_HANDLE, out);
        ::SetStdHandle(STD_ERROR_HANDLE, err);
    }
    // Puts the saved handles back also when a failed ASSERT leaves the scope early.
    ~ScopedStdHandles() {
        ::SetStdHandle(STD_INPUT_HANDLE, saved_[0]);
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved_[1]);
        ::SetStdHandle(STD_ERROR_HANDLE, saved_[2]);
    }
    // A copy would restore the saved handles a second time, possibly over a later replacement.
    ScopedStdHandles(const ScopedStdHandles&) = delete;
    ScopedStdHandles& operator=(const ScopedStdHandles&) = delete;

private:
    // Input, output, error: the order in which the destructor reads them.
    HANDLE saved_[3];
};

// What one launch call was given, copied out by value, since the pointers passed in need not
// outlive the call.
struct RecordedCall {
    DWORD flags = 0;
    // The cb field, which tells a plain STARTUPINFOW from the extended record.
    DWORD startup_size = 0;
    DWORD startup_flags = 0;
    bool has_attribute_list = false;
    // Input, output, error, as the startup record held them; compared by value only, never closed
    // here.
    HANDLE std_handles[3] = {};
    bool has_environment = false;
    // Kept with its terminating NUL, to compare equal to quoted_command_line.
    std::u16string command_line;
    bool plain_call = false;  // no application name, inherit on, no directory, no security attributes
};

// Global because the recorder must have exactly the signature of CreateProcessW and so has no
// parameter for test state. Its size also selects the next scripted error, so both vectors are
// reset together before a case.
std::vector<RecordedCall> g_calls;
std::vector<DWORD> g_scripted_errors;  // the n-th call fails with the n-th code; later calls really launch

// Stands in for CreateProcessW: notes the arguments, then either fails with the scripted code or
// passes everything on unchanged.
BOOL WINAPI recording_create_process(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                                     LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit, DWORD flags,
                                     LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                     LPPROCESS_INFORMATION info) {
    RecordedCall call;
    call.flags = flags;
    call.startup_size = startup->cb;
    call.startup_flags = startup->dwFlags;
    // This field lies beyond the end of a plain STARTUPINFOW, so the caller's record needs the
    // storage of a STARTUPINFOEXW even when cb gives the smaller size.
    call.has_attribute_list = reinterpret_cast<STARTUPINFOEXW*>(startup)->lpAttributeList != nullptr;
    call.std_handles[0] = startup->hStdInput;
    call.std_handles[1] = startup->hStdOutput;
    call.std_handles[2] = startup->hStdError;
    call.has_environment = environment != nullptr;
    // Copied before the real launch, because CreateProcessW may modify the buffer. The view ends
    // at the first NUL, which is then put back by hand.
    std::wstring_view line(command_line);
    call.command_line.assign(line.begin(), line.end());
    call.command_line.push_back(u'\0');
    call.plain_call = application == nullptr && inherit == TRUE && directory == nullptr &&
                      process_attributes == nullptr && thread_attributes == nullptr;
    // Taken before the push, so the first call has index 0. With one scripted error, call 0 fails
    // and call 1 really launches.
    std::size_t index = g_calls.size();
    g_calls.push_back(call);
    // The error is set right before returning, so that the caller's GetLastError reads the
    // scripted code.
    if (index < g_scripted_errors.size()) {
        ::SetLastError(g_scripted_errors[index]);
        return FALSE;
    }
    return ::CreateProcessW(application, command_line, process_attributes, thread_attributes, inherit, flags,
                            environment, directory, startup, info);
}

// Every launch of a test goes through the recorder.
class WindowsLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_scripted_errors.clear();
        dir_ = make_temp_dir("launch");
        // Opened without security attributes, so the handle is not inheritable at first; the same
        // goes for the output file. Passing them to a child depends on the launch marking them.
        null_in_ = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
        // Read sharing lets child_output open the file by name while this handle is still open.
        output_ = ::CreateFileW((dir_ / "out.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null.
        ASSERT_NE(null_in_, INVALID_HANDLE_VALUE);
        ASSERT_NE(output_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        ::CloseHandle(null_in_);
        ::CloseHandle(output_);
        // Comes after the handles are closed: out.txt was opened without delete sharing and could
        // not be removed while open.
        remove_tree(dir_);
    }
    // Reads the file through its path, which leaves the position of the shared handle alone.
    std::string child_output() {
        ::FlushFileBuffers(output_);
        return slurp(dir_ / "out.txt");
    }

    fs::path dir_;
    HANDLE null_in_ = INVALID_HANDLE_VALUE;
    HANDLE output_ = INVALID_HANDLE_VALUE;
};

constexpr DWORD kBreakaway = CREATE_BREAKAWAY_FROM_JOB;
constexpr DWORD kExtended = EXTENDED_STARTUPINFO_PRESENT;
constexpr DWORD kUnicodeEnv = CREATE_UNICODE_ENVIRONMENT;

// Each attempt is scripted to fail, so nothing is started and the executable need not exist. What
// is checked is the sequence of calls and the error that comes back.
TEST_F(WindowsLaunchTest, FlagsStartupRecordAndRetry) {
    struct Case {
        const char* name;
        bool std_handles;
        bool environment;
        std::vector<DWORD> errors;
        // One entry for each expected call, so its length is also the expected number of attempts.
        std::vector<DWORD> want_flags;
        std::string want_error;
    };
    // In the second case the first call fails with 5 (access denied), the retry drops the
    // breakaway flag and fails with 2 (file not found), and 2 is reported. In the third case the
    // first error is already 2, so there is one call only.
    const Case cases[] = {
        {"refused breakaway is retried once without it", true, true, {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
         {kBreakaway | kExtended | kUnicodeEnv, kExtended | kUnicodeEnv}, "CreateProcessW failed (err=5)"},
        {"the retry's own error is the one reported", true, false, {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND},
         {kBreakaway | kExtended, kExtended}, "CreateProcessW failed (err=2)"},
        {"other errors are not retried", true, true, {ERROR_FILE_NOT_FOUND},
         {kBreakaway | kExtended | kUnicodeEnv}, "CreateProcessW failed (err=2)"},
        {"without standard handles: plain record, no handle list", false, false,
         {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}, {kBreakaway, 0}, "CreateProcessW failed (err=5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the index in the recorder would run on from the previous case and miss the
        // scripted errors.
        g_calls.clear();
        g_scripted_errors = c.errors;
        ChildLaunch launch;
        launch.exe = L"C:\\nowhere\\qiv.exe";
        // The space makes the argument need quotes on the command line.
        launch.args = {"a b"};
        // With env left empty, the call must get a null environment and no
        // CREATE_UNICODE_ENVIRONMENT flag.
        if (c.environment) launch.env = {{"A", "1"}};
        std::expected<int, std::string> result;
        {
            // Only the launch runs with replaced handles; the inner scope restores them before the
            // checks.
            ScopedStdHandles handles(c.std_handles ? null_in_ : nullptr, c.std_handles ? output_ : nullptr,
                                     c.std_handles ? output_ : nullptr);
            result = windows_seams::run_child_and_wait_with(launch, &recording_create_process);
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want_error);
        // Fatal, because the loop below indexes want_flags by call number.
        ASSERT_EQ(g_calls.size(), c.want_flags.size());
        for (std::size_t i = 0; i < g_calls.size(); ++i) {
            const auto& call = g_calls[i];
            EXPECT_EQ(call.flags, c.want_flags[i]) << "call " << i;
            EXPECT_TRUE(call.plain_call);
            EXPECT_EQ(call.command_line, quoted_command_line(launch.exe, {u"a b"}));
            EXPECT_EQ(call.has_environment, c.environment);
            // Expected even without standard handles: the flag is set and the three handles are
            // null.
            EXPECT_EQ(call.startup_flags, static_cast<DWORD>(STARTF_USESTDHANDLES));
            // The extended record is needed only to carry the handle list, so without handles the
            // size must be that of the plain one.
            EXPECT_EQ(call.startup_size, c.std_handles ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW));
            EXPECT_EQ(call.has_attribute_list, c.std_handles);
            HANDLE want_in = c.std_handles ? null_in_ : nullptr;
            HANDLE want_out = c.std_handles ? output_ : nullptr;
            EXPECT_EQ(call.std_handles[0], want_in);
            EXPECT_EQ(call.std_handles[1], want_out);
            EXPECT_EQ(call.std_handles[2], want_out);
        }
        if (c.std_handles) {
            DWORD handle_flags = 0;
            // SetUp opened this handle as not inheritable, so the inherit bit can only come from a
            // launch.
            ASSERT_TRUE(::GetHandleInformation(output_, &handle_flags));
            EXPECT_TRUE(handle_flags & HANDLE_FLAG_INHERIT);  // the mark stays after the call
        }
    }
}

// Here the calls left over after the scripted errors start the real helper, which takes its exit
// code as first argument and writes what it received.
TEST_F(WindowsLaunchTest, ChildSharesStandardHandlesAndReturnsItsCode) {
    struct Case {
        const char* name;
        // Attempts that fail before the one that really launches.
        std::vector<DWORD> errors;
        std::string exit_code;
        bool std_handles;
        int want_code;
        std::string want_output;
    };
    // The code 259 is the value of STILL_ACTIVE, which GetExitCodeProcess also gives for a running
    // process, so the launch maps it to -1.
    const Case cases[] = {
        {"first attempt", {}, "7", true, 7, "arg:a b\narg:say \"hi\"\\\nenv:from-block\nerr\n"},
        {"after a refused breakaway", {ERROR_ACCESS_DENIED}, "3", true, 3,
         "arg:a b\narg:say \"hi\"\\\nenv:from-block\nerr\n"},
        {"STILL_ACTIVE reads as -1", {}, "259", true, -1, "arg:a b\narg:say \"hi\"\\\nenv:from-block\nerr\n"},
        {"no standard handles at all", {}, "4", false, 4, ""},
    };
    for (const auto& c : cases) {
        // The rewind and the cut that follow give each case an empty file. An inherited handle
        // shares its file position with the child, so the previous child's output has moved it.
        SCOPED_TRACE(c.name);
        ::SetFilePointer(output_, 0, nullptr, FILE_BEGIN);
        ::SetEndOfFile(output_);
        g_calls.clear();
        g_scripted_errors = c.errors;
        ChildLaunch launch;
        launch.exe = test_child();
        // Embedded quotes and a backslash at the end are the hard cases of Windows quoting; the
        // child has to print them back unchanged.
        launch.args = {c.exit_code, "a b", "say \"hi\"\\"};
        launch.env = {{"QIV_TEST_CHILD_VALUE", "from-block"}};
        std::expected<int, std::string> result;
        {
            // Output and error are one handle, as they often are.
            ScopedStdHandles handles(c.std_handles ? null_in_ : nullptr, c.std_handles ? output_ : nullptr,
                                     c.std_handles ? output_ : nullptr);
            result = windows_seams::run_child_and_wait_with(launch, &recording_create_process);
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, c.want_code);
        // The scripted failures plus the one real launch: with one refused breakaway, two calls.
        EXPECT_EQ(g_calls.size(), c.errors.size() + 1);
        // Without standard handles the child still runs and returns 4, but nothing reaches the
        // file.
        EXPECT_EQ(child_output(), c.want_output);
    }
}

TEST(WindowsCapturedRun, FindsTheProgramOnPathOnlyAndCapturesStdout) {
    auto dir = make_temp_dir("captured");
    auto child = test_child();
    // A copy in the current directory must not be found: only PATH is searched.
    fs::copy_file(child, dir / "planted.exe");
    auto saved_dir = current_dir();
    // The current directory belongs to the whole process, so it is restored below, before the
    // directory is removed: Windows does not delete a directory that is some process's current
    // one.
    fs::current_path(dir);
    {
        // PATH is cut down to the helper's directory, which makes the lookups below independent of
        // what the machine has installed.
        ScopedEnv path("PATH", utf8(child.parent_path()));
        // The name has no ".exe", so the search must supply it. The trailing backslash and the
        // empty argument must each arrive as one argument.
        auto run = run_captured("windows_test_child", {"3", "a b", "say \"hi\"", "trail\\", ""});
        ASSERT_TRUE(run.has_value());
        // A nonzero exit code is a result, not a failure to run.
        EXPECT_EQ(run->exit_code, 3);
        // Standard error went nowhere.
        EXPECT_EQ(run->standard_output, "arg:a b\narg:say \"hi\"\narg:trail\\\narg:\n");
        // The file planted.exe does exist in the current directory, so a value here would mean
        // that directory was searched.
        EXPECT_FALSE(run_captured("planted", {}).has_value());
        // A program missing from PATH gives no value, even one that is commonly installed.
        EXPECT_FALSE(run_captured("git", {"--version"}).has_value());
    }
    fs::current_path(*saved_dir);
    remove_tree(dir);
}

TEST(WindowsInterrupt, CtrlCInARealConsoleSetsTheFlagAndKeepsTheProcess) {
    // The child installs the handler, checks that a second installation fails,
    // sends Ctrl-C to its own new console and reports what the handler did.
    auto line = quoted_command_line(test_child(), {u"interrupt"});
    // CreateProcessW needs a writable buffer; the line already carries its own terminating NUL.
    std::wstring command(line.begin(), line.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Ctrl-C reaches the processes attached to a console, so a console of its own keeps the event
    // away from the test run.
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                                 nullptr, &startup, &info));
    // The limit of a minute turns a hanging child into a failure.
    ASSERT_EQ(::WaitForSingleObject(info.hProcess, 60'000), WAIT_OBJECT_0);
    // Starts as a failure code, so a failed query below cannot pass for success.
    DWORD code = 1;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    if (code == 2) GTEST_SKIP() << "no console could be created for the child";
    EXPECT_EQ(code, 0u) << "1: flag not set, 3: second handler accepted, 4: wrong handler results, "
                           "5: first handler refused, 0xC000013A: ended by Ctrl-C";
}

TEST(WindowsPaths, CanonicalPathResolvesToThePlainDriveForm) {
    auto dir = make_temp_dir("canonical");
    spit(dir / "f.txt", "x");
    fs::create_directories(dir / "sub");
    auto direct = canonical_path(dir / "f.txt");
    ASSERT_TRUE(direct.has_value());
    EXPECT_FALSE(direct->native().starts_with(L"\\\\?\\")) << utf8(*direct);
    EXPECT_TRUE(direct->is_absolute());
    // The dots must be resolved and F.TXT must come back in its stored case, since the comparison
    // below is case-sensitive.
    auto roundabout = canonical_path(dir / "sub" / ".." / "." / "F.TXT");
    ASSERT_TRUE(roundabout.has_value());
    EXPECT_EQ(*roundabout, *direct);
    EXPECT_FALSE(canonical_path(dir / "missing").has_value());

    auto temp = temp_dir().native();
    EXPECT_FALSE(temp.ends_with(L"\\")) << utf8(temp_dir());
    remove_tree(dir);
}

// The C runtime opens files without FILE_SHARE_DELETE, so a reader of a file
// blocks its replacement for as long as it has the file open: a short one is
// waited for; after a long one the old file stands and no temporary stays.
TEST(WindowsPaths, ReplaceWaitsForAShortReaderAndGivesUpOnALongOne) {
    auto dir = make_temp_dir("replace");
    auto target = dir / "p.json";
    spit(target, "old");
    // Leaving out FILE_SHARE_DELETE reproduces how the C runtime holds a file.
    auto open_reader = [&] {
        return ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE reader = open_reader();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Captures the handle by value, since the variable is reused for the second reader. The file
    // is released after about 100 ms, while replace_file is already trying.
    std::thread closer([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::CloseHandle(reader);
    });
    auto replaced = replace_file(target, "new");
    // Joined before the first ASSERT: returning with a joinable thread would end the process.
    closer.join();
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    EXPECT_EQ(slurp(target), "new");

    reader = open_reader();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // This reader stays open for the whole call, so the call returns only by giving up.
    auto refused = replace_file(target, "newer");
    ::CloseHandle(reader);
    ASSERT_FALSE(refused.has_value());
    // The message must name the step that failed.
    EXPECT_NE(refused.error().find("MoveFileExW "), std::string::npos) << refused.error();
    EXPECT_EQ(slurp(target), "new");
    // Only p.json may be left; a second entry would be an abandoned temporary.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u);
    remove_tree(dir);
}

// A marker cleared while another process writes it (the C runtime again) is
// removed once the writer lets go, not left behind; one already gone is no error.
TEST(WindowsPaths, RemoveWaitsForAShortWriter) {
    auto dir = make_temp_dir("remove");
    auto marker = dir / ".idle-ready";
    // No delete sharing here either, so the marker cannot be removed until the thread closes the
    // handle.
    HANDLE writer = ::CreateFileW(marker.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    std::thread closer([writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::CloseHandle(writer);
    });
    auto removed = remove_file(marker);
    // As above, the thread is joined before a check can return from the test.
    closer.join();
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(remove_file(marker).has_value());
    remove_tree(dir);
}

TEST(WindowsTime, LocalTimeCoversTheFileTimeRange) {
    struct Case {
        std::int64_t epoch;
        bool converts;
        int year;  // in UTC; local time lies within a day of it
    };
    // FILETIME counts 100 ns steps from 1601-01-01, which is -11,644,473,600 in epoch seconds. The
    // two days added keep local time inside the range in zones west of UTC. INT64_MAX seconds
    // times 10,000,000 steps does not fit 64 bits, so it must be refused, not wrapped.
    const Case cases[] = {
        {0, true, 1970},
        {-86'400, true, 1969},
        {-11'644'473'600 + 2 * 86'400, true, 1601},  // two days after FILETIME's start
        {-11'644'473'600 - 1, false, 0},             // before 1601
        {253'402'300'799, true, 9999},               // 9999-12-31T23:59:59Z
        {INT64_MAX, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epoch);
        auto t = local_time(c.epoch);
        ASSERT_EQ(t.has_value(), c.converts);
        // A refused conversion has no fields to look at.
        if (!t) continue;
        // The bound is 50,400 seconds, for UTC+14, the largest offset in use.
        EXPECT_LE(std::abs(t->utc_offset_secs), 14 * 3600);
        // Epoch 0 is still 1969 west of UTC, and the last second of 9999 is already 10000 east of
        // it, so one year of difference is allowed.
        EXPECT_LE(std::abs(t->year - c.year), 1);
    }
}

TEST(WindowsProcesses, SnapshotNamesThisProcessAndItsParent) {
    auto snapshot = process_snapshot();
    ASSERT_TRUE(snapshot.has_value());
    auto self = std::find_if(snapshot->begin(), snapshot->end(),
                             [](const ProcessEntry& e) { return e.pid == current_pid(); });
    // Fatal, since the checks below dereference the iterator.
    ASSERT_NE(self, snapshot->end());
    // Ties the test to the name of its own executable; renaming the target means changing this
    // too.
    EXPECT_EQ(self->exe_name, "unit_tests.exe");
    EXPECT_TRUE(process_alive(self->pid));
    // Process id 0 is the system's idle process and must not count as a live one.
    EXPECT_FALSE(process_alive(0));
}

// A lock here belongs to a process, so a hand-off child takes a claim of its own
// beside its parent's: held only while the parent that handed it still runs, it
// refuses a claim whose own byte is free (the parent was killed), and a second
// child of the same parent.
TEST(WindowsClaims, AHandedClaimIsTheChildsOwnAndTakenOnlyWhileItsParentRuns) {
    auto dir = make_temp_dir("handed");
    auto path = dir / "x.lock";
    // The value a parent hands its child: one of its handles and its pid.
    auto handed_by = [](HANDLE process) {
        // GetCurrentProcess gives a pseudo handle, so a duplicate is made to get a real one. Its
        // rights are enough to wait for the process and to query it.
        HANDLE copy = nullptr;
        EXPECT_TRUE(::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), &copy,
                                      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0));
        // The handle as a decimal number, a colon, then the process id, in the form "312:4820".
        return std::to_string(reinterpret_cast<std::uintptr_t>(copy)) + ":" + std::to_string(::GetProcessId(copy));
    };

    // The test process plays both roles: it is the running parent and also the child that adopts.
    auto adopted = adopt_handed_claim(path, handed_by(::GetCurrentProcess()));
    ASSERT_EQ(adopted.result, HandedClaimResult::adopted);
    ASSERT_TRUE(adopted.lock.has_value());
    EXPECT_EQ(probe_claim(path), ClaimState::held);
    auto taken = try_claim(path);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    // The outer value says the attempt met no error, the inner one whether the claim was obtained;
    // here it must be empty.
    EXPECT_FALSE(taken->has_value()) << "claimed beside a hand-off child";
    EXPECT_EQ(adopt_handed_claim(path, handed_by(::GetCurrentProcess())).result, HandedClaimResult::held_elsewhere);
    // Dropping the lock releases the claim, which the next probe must see.
    adopted.lock.reset();
    EXPECT_EQ(probe_claim(path), ClaimState::free);

    // The argument 0 makes the helper exit at once with code 0, to serve as a parent that has
    // ended.
    std::wstring command_line = L"\"" + test_child().native() + L"\" 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &startup, &info));
    ::CloseHandle(info.hThread);
    ASSERT_EQ(::WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
    // The open handle keeps the ended process's object, so its id can still be read and is not
    // given to another process.
    auto orphan = adopt_handed_claim(path, handed_by(info.hProcess));
    ::CloseHandle(info.hProcess);
    EXPECT_EQ(orphan.result, HandedClaimResult::parent_ended);
    EXPECT_FALSE(orphan.lock.has_value());
    // The refused adoption must not leave the claim held.
    EXPECT_EQ(probe_claim(path), ClaimState::free);
    remove_tree(dir);
}

}  // namespace
}  // namespace qiv::platform
