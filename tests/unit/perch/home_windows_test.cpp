// Home resolution, path text and project names with Windows paths and Windows
// environment values (which may hold unpaired surrogates, i.e. invalid text).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "perch/home.h"
#include "perch/project_history.h"
#include "platform/platform.h"
#include "platform/windows_seams.h"
#include "test_support.h"

#include <aclapi.h>

namespace qiv {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::remove_tree;
using testing::spit;

// Sets (value) or removes (nullopt) a variable with the raw UTF-16 call, which
// can store what no UTF-8 text could; restores the old value when destroyed.
class RawEnv {
public:
    RawEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
        DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
        if (size > 0) {
            std::wstring old(size, L'\0');
            old.resize(::GetEnvironmentVariableW(name, old.data(), size));
            saved_ = old;
        }
        ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    ~RawEnv() { ::SetEnvironmentVariableW(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }
    RawEnv(const RawEnv&) = delete;
    RawEnv& operator=(const RawEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> saved_;
};

const std::wstring kLoneSurrogate = std::wstring(L"C:\\bad") + wchar_t(0xD800);

TEST(WindowsHome, DefaultHomeFromLocalAppDataThenUserProfile) {
    struct Case {
        const char* name;
        std::optional<std::wstring> local_app_data, user_profile;
        std::optional<std::wstring> want;  // nothing: the fatal error
    };
    const Case cases[] = {
        {"LOCALAPPDATA", L"C:\\Users\\a\\AppData\\Local", L"C:\\Users\\b", L"C:\\Users\\a\\AppData\\Local\\yrn"},
        {"empty LOCALAPPDATA: USERPROFILE", std::wstring{}, L"C:\\Users\\a", L"C:\\Users\\a\\AppData\\Local\\yrn"},
        {"invalid LOCALAPPDATA: USERPROFILE", kLoneSurrogate, L"C:\\Users\\a", L"C:\\Users\\a\\AppData\\Local\\yrn"},
        {"empty USERPROFILE: a relative home", std::nullopt, std::wstring{}, L"AppData\\Local\\yrn"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"invalid USERPROFILE", std::nullopt, kLoneSurrogate, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawEnv local(L"LOCALAPPDATA", c.local_app_data);
        RawEnv profile(L"USERPROFILE", c.user_profile);
        if (c.want) {
            EXPECT_EQ(default_home_dir().native(), *c.want);
            continue;
        }
        try {
            (void)default_home_dir();
            ADD_FAILURE() << "no fatal error";
        } catch (const FatalError& e) {
            EXPECT_EQ(e.message(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
        }
    }
}

TEST(WindowsHome, PathTextOfNativePaths) {
    struct Case {
        std::wstring path;
        std::string want_display;
    };
    const Case cases[] = {
        {L"C:\\work\\proj", "C:/work/proj"},
        {L"\\\\?\\C:\\work\\proj", "C:/work/proj"},
        {L"\\\\?\\UNC\\server\\share\\x", "UNC/server/share/x"},
        {L"\\\\server\\share\\x", "//server/share/x"},
        {kLoneSurrogate + L"\\x", "C:/bad\xEF\xBF\xBD/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want_display);
        EXPECT_EQ(display_path(fs::path(c.path)), c.want_display);
    }
}

// Without git on PATH the project is named by its top directory alone; a
// git.exe lying in the project itself is never run in its place.
TEST(WindowsProjectNames, NoGitOnPathGivesTheTopDirectoryOnly) {
    auto root = make_temp_dir("nogit");
    auto app = root / "app";
    fs::create_directories(app / ".git");
    fs::create_directories(app / "src");
    auto child = platform::current_exe_path()->parent_path() / "windows_test_child.exe";
    fs::copy_file(child, app / "src" / "git.exe");  // would answer every call with exit code 0
    fs::create_directories(root / "empty");
    auto saved_dir = platform::current_dir();
    fs::current_path(app / "src");
    {
        testing::ScopedEnv path("PATH", path_text(root / "empty"));
        EXPECT_EQ(project_names_for_current_dir(), std::vector<std::string>{"app"});
        EXPECT_EQ(git_remote_repo_name(app), std::nullopt);
        EXPECT_EQ(git_branch(app), "");
    }
    fs::current_path(*saved_dir);
    remove_tree(root);
}

/// Wine keeps no ACLs: it turns a DACL into file mode bits and reads them back.
bool under_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

/// What a folder's DACL says: protected from its parent's, and whom its entries
/// admit ("me" for this process's user, "system", or "other").
struct DaclView {
    bool protected_from_parent = false;
    std::vector<std::string> allowed;
    bool mine_inherited_inside = false;  // my entry passes on to files and folders made inside
};

DaclView dacl_of(const fs::path& path) {
    DaclView view;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        ADD_FAILURE() << "no DACL for " << path.string();
        return view;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    view.protected_from_parent = (control & SE_DACL_PROTECTED) != 0;
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
    ::CloseHandle(token);
    PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    std::vector<unsigned char> system(SECURITY_MAX_SID_SIZE);
    DWORD system_size = static_cast<DWORD>(system.size());
    ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &system_size);
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        if (::EqualSid(sid, me)) {
            view.allowed.push_back("me");
            const BYTE both = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
            view.mine_inherited_inside = (static_cast<ACE_HEADER*>(ace)->AceFlags & both) == both;
        } else {
            view.allowed.push_back(::EqualSid(sid, system.data()) ? "system" : "other");
        }
    }
    ::LocalFree(descriptor);
    return view;
}

// Under the user's profile the shared folders inherit its owner-only ACL; a home
// elsewhere (YRN_HOME on a shared drive) gets folders of its own that admit the
// owner alone, and pass that on to what is made inside. Wine shows such a folder
// as admitting the owner and the system (from mode 0750), and cannot show the
// protection itself.
TEST(WindowsHome, SharedFoldersOutsideTheProfileAdmitTheOwnerAlone) {
    auto root = make_temp_dir("dacl");
    const bool wine = under_wine();
    struct Case {
        const char* name;
        fs::path profile;
        bool owner_only;
    };
    const Case cases[] = {
        {"home inside the profile", root, false},
        {"home outside the profile", root / "profile", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto home = root / (c.owner_only ? "outside" : "inside") / "yrn";
        testing::ScopedEnv yrn_home("YRN_HOME", path_text(home));
        testing::ScopedEnv profile("USERPROFILE", path_text(c.profile));
        for (const auto& dir : {ensure_qivery_dir(), ensure_pulses_dir()}) {
            SCOPED_TRACE(dir.string());
            auto view = dacl_of(dir);
            if (!wine) {
                EXPECT_EQ(view.protected_from_parent, c.owner_only);
            }
            if (!c.owner_only) continue;
            EXPECT_TRUE(view.mine_inherited_inside);
            auto want = wine ? std::vector<std::string>{"system", "me"} : std::vector<std::string>{"me"};
            EXPECT_EQ(view.allowed, want);
        }
    }
    remove_tree(root);
}

}  // namespace
}  // namespace qiv
