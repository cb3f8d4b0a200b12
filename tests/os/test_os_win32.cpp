// The Win32 flavour of the seam: kernel objects in the session namespace
// ("Local\", with the test session's part of it), private to the user; the
// system's own lifetime of objects; the exact size of a mapping; the
// condition's waiters; the command line as a launcher and as a shell pass it.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <vector>

#include "tests/support/TestSupport.h"
#include "veltro/os/Error.h"
#include "veltro/os/Library.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"
#include "veltro/os/Text.h"
#include "veltro/os/Time.h"

using namespace veltro::os;
using namespace veltro::test;

namespace {

std::string peer() { return binDir() + "/os_peer"; }

// The kernel name of a seam name in this test's session: events by their
// name, like mappings; mutexes and conditions with their tag ("x/", "c/").
std::wstring kernelName(const std::wstring& name, const std::wstring& tag = L"") {
    return L"Local\\veltro-s" + widen(std::getenv("VELTRO_SESSION")) + L"/" + tag + name;
}

std::vector<BYTE> currentUserSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD needed = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed);
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

// Security attributes from a descriptor written in SDDL; null DACL with "".
struct Descriptor {
    explicit Descriptor(const wchar_t* sddl) {
        if (*sddl == L'\0') {
            InitializeSecurityDescriptor(&plain, SECURITY_DESCRIPTOR_REVISION);
            SetSecurityDescriptorDacl(&plain, TRUE, nullptr, FALSE);  // a null DACL: everyone
            attributes.lpSecurityDescriptor = &plain;
        } else {
            ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &converted, nullptr) != 0;
            attributes.lpSecurityDescriptor = converted;
        }
    }
    ~Descriptor() {
        if (converted != nullptr) LocalFree(converted);
    }
    bool ok = true;
    SECURITY_DESCRIPTOR plain{};
    PSECURITY_DESCRIPTOR converted = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

std::wstring userSidText() {
    std::vector<BYTE> sid = currentUserSid();
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(sid.data(), &text);
    std::wstring result = text;
    LocalFree(text);
    return result;
}

}  // namespace

TEST(Win32Objects, NewObjectsBelongToTheUserAloneInTheSessionNamespace) {
    Event event = Event::createOrOpen(L"Local\\private-event", true, false);
    ASSERT_TRUE(event);
    FileMapping mapping = FileMapping::createOrOpen(L"private-mapping", 64);
    ASSERT_TRUE(mapping);
    InterprocessMutex mutex = InterprocessMutex::createOrOpen(L"private-mutex");
    ASSERT_TRUE(mutex);
    const std::vector<BYTE> user = currentUserSid();

    struct Object {
        const wchar_t* name;
        HANDLE handle;
    } objects[] = {
        {L"private-event", OpenEventW(READ_CONTROL, FALSE, kernelName(L"private-event").c_str())},
        {L"private-mapping", OpenFileMappingW(READ_CONTROL, FALSE, kernelName(L"private-mapping").c_str())},
        {L"private-mutex", OpenMutexW(READ_CONTROL, FALSE, kernelName(L"private-mutex", L"x/").c_str())},
    };
    for (const Object& object : objects) {
        SCOPED_TRACE(narrow(object.name));
        ASSERT_NE(object.handle, nullptr) << "not in the session's part of Local\\: " << GetLastError();
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(GetSecurityInfo(object.handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_TRUE(EqualSid(owner, const_cast<BYTE*>(user.data())));
        ASSERT_NE(dacl, nullptr) << "a null DACL lets everyone in";
        ASSERT_EQ(dacl->AceCount, 1u);
        void* entry = nullptr;
        ASSERT_TRUE(GetAce(dacl, 0, &entry));
        EXPECT_EQ(static_cast<ACE_HEADER*>(entry)->AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, const_cast<BYTE*>(user.data())));
        LocalFree(descriptor);
        CloseHandle(object.handle);
    }
}

TEST(Win32Objects, ObjectsOpenToOthersOrOfAnotherOwnerAreRefused) {
    struct Case {
        const char* what;
        std::wstring sddl;
    } cases[] = {
        {"null DACL", L""},
        {"everyone may use it", L"D:(A;;GA;;;WD)"},
        {"the user and the Users group", L"D:(A;;GA;;;" + userSidText() + L")(A;;GA;;;BU)"},
        {"another owner", L"O:BUD:(A;;GA;;;" + userSidText() + L")"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Descriptor descriptor(c.sddl.c_str());
        ASSERT_TRUE(descriptor.ok);
        const std::wstring name = L"foreign-" + std::to_wstring(n++);
        HANDLE squatter = CreateEventW(&descriptor.attributes, TRUE, FALSE, kernelName(name).c_str());
        if (squatter == nullptr) {
            // The system may refuse to make someone else the owner.
            EXPECT_STREQ(c.what, "another owner") << GetLastError();
            continue;
        }
        EXPECT_FALSE(Event::createOrOpen(name, true, false));
        EXPECT_EQ(lastError(), kErrorAccessDenied);
        EXPECT_FALSE(Event::open(name));
        EXPECT_EQ(lastError(), kErrorAccessDenied);
        CloseHandle(squatter);
    }
    // A mapping of the same make is refused too.
    Descriptor everyone(L"D:(A;;GA;;;WD)");
    HANDLE squatter = CreateFileMappingW(INVALID_HANDLE_VALUE, &everyone.attributes, PAGE_READWRITE, 0, 64,
                                         kernelName(L"open-mapping").c_str());
    ASSERT_NE(squatter, nullptr);
    EXPECT_FALSE(FileMapping::createOrOpen(L"open-mapping", 64));
    EXPECT_EQ(lastError(), kErrorAccessDenied);
    EXPECT_FALSE(FileMapping::open(L"open-mapping"));
    CloseHandle(squatter);
}

// An elevated launcher makes the start event with LocalSystem or the
// Administrators group as its owner: those owners are the system's, as
// trusted as the user; any other owner is refused.
TEST(Win32Objects, ObjectsOwnedByTheSystemAreUsedAndOtherOwnersRefused) {
    struct Case {
        const char* owner;
        const wchar_t* sid;
        bool used;
    } cases[] = {
        {"LocalSystem", L"SY", true},
        {"Administrators", L"BA", true},
        {"LocalService", L"LS", false},
        {"another user", L"S-1-5-21-1-2-3-1001", false},
    };
    int n = 0;
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner);
        Descriptor descriptor((L"O:" + std::wstring(c.sid) + L"D:(A;;GA;;;" + userSidText() + L")").c_str());
        ASSERT_TRUE(descriptor.ok);
        const std::wstring name = L"owned-" + std::to_wstring(n++);
        HANDLE launcher = CreateEventW(&descriptor.attributes, TRUE, FALSE, kernelName(name).c_str());
        // Outside wine only a process with the privilege to restore files
        // may name another owner.
        if (launcher == nullptr) continue;
        ++made;
        Event opened = Event::open(name);
        EXPECT_EQ(static_cast<bool>(opened), c.used);
        EXPECT_EQ(lastError(), c.used ? kErrorSuccess : kErrorAccessDenied);
        EXPECT_EQ(static_cast<bool>(Event::createOrOpen(name, true, false)), c.used);
        if (opened) {
            // The agent tells the launcher that it started.
            EXPECT_TRUE(opened.set());
            EXPECT_EQ(WaitForSingleObject(launcher, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        }
        CloseHandle(launcher);
    }
    if (made == 0) GTEST_SKIP() << "this system makes no event of another owner for this process";
}

// Mappings, events, mutexes and conditions each have their own part of the
// kernel namespace: a peer's stream (a mapping, a mutex and a condition)
// named like the clients' senders mutex takes nothing from it, whichever
// comes first.
TEST(Win32Objects, EachKindOfObjectHasNamesOfItsOwn) {
    enum Kind { Mapping, AnEvent, Mutex, Condition };
    const char* what[] = {"mapping", "event", "mutex", "condition"};
    // One object of each kind, held while the test looks at the others.
    struct Held {
        FileMapping mapping;
        Event event;
        InterprocessMutex mutex;
        InterprocessCondition condition;
        bool make(Kind kind, const std::wstring& name) {
            switch (kind) {
            case Mapping:
                return static_cast<bool>(mapping = FileMapping::createOrOpen(name, 64));
            case AnEvent:
                return static_cast<bool>(event = Event::createOrOpen(name, true, false));
            case Mutex:
                return static_cast<bool>(mutex = InterprocessMutex::createOrOpen(name));
            case Condition:
                return static_cast<bool>(condition = InterprocessCondition::createOrOpen(name));
            }
            return false;
        }
    };
    int n = 0;
    for (Kind first : {Mapping, AnEvent, Mutex, Condition}) {
        for (Kind second : {Mapping, AnEvent, Mutex, Condition}) {
            // Mappings and events keep the plain names that clients and
            // launchers of any make use.
            if (first == second || (first == Mapping && second == AnEvent) || (first == AnEvent && second == Mapping)) {
                continue;
            }
            SCOPED_TRACE(std::string(what[first]) + " first, then " + what[second]);
            const std::wstring name = L"Parlox_Info_STREAM2VC_senders-" + std::to_wstring(n++);
            Held earlier;
            Held later;
            ASSERT_TRUE(earlier.make(first, name)) << lastError();
            EXPECT_TRUE(later.make(second, name)) << lastError();
        }
    }
    // The mutex still serves its senders beside a mapping of its name.
    Held stream;
    Held senders;
    ASSERT_TRUE(stream.make(Mapping, L"Parlox_Info_STREAM2VC_senders"));
    ASSERT_TRUE(senders.make(Mutex, L"Parlox_Info_STREAM2VC_senders"));
    EXPECT_EQ(senders.mutex.lock(1000), InterprocessMutex::LockResult::Acquired);
    EXPECT_TRUE(senders.mutex.unlock());
}

TEST(Win32Objects, SessionsArePartsOfTheNamespaceAndSession0IsTheNameItself) {
    Event mine = Event::createOrOpen(L"Local\\meeting-point", true, false);
    ASSERT_TRUE(mine);
    {
        ScopedThreadSession other("other");
        EXPECT_FALSE(Event::open(L"meeting-point"));
        Event theirs = Event::createOrOpen(L"meeting-point", true, false);
        EXPECT_EQ(lastError(), kErrorSuccess);
        theirs.set();
        HANDLE raw = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\veltro-sother/meeting-point");
        EXPECT_NE(raw, nullptr);
        if (raw != nullptr) CloseHandle(raw);
    }
    EXPECT_EQ(mine.wait(0), WaitResult::Timeout);
    {
        // Session 0: the plain name, where a launcher and clients of other
        // makes meet the agent.
        ScopedThreadSession plain("0");
        Event event = Event::createOrOpen(L"Local\\veltro-test-plain-" + std::to_wstring(GetCurrentProcessId()), true,
                                          false);
        ASSERT_TRUE(event);
        HANDLE raw = OpenEventW(SYNCHRONIZE, FALSE,
                                (L"Local\\veltro-test-plain-" + std::to_wstring(GetCurrentProcessId())).c_str());
        EXPECT_NE(raw, nullptr);
        if (raw != nullptr) CloseHandle(raw);
    }
    {
        ScopedThreadSession bad("no/slashes");
        EXPECT_FALSE(Event::createOrOpen(L"x", true, false));
        EXPECT_EQ(lastError(), kErrorInvalidName);
    }
}

TEST(Win32Objects, AnObjectLivesWhileAProcessHoldsIt) {
    {
        FileMapping first = FileMapping::createOrOpen(L"lifetime", 64);
        FileMapping second = FileMapping::open(L"lifetime");
        ASSERT_TRUE(second);
        first.close();
        EXPECT_TRUE(FileMapping::open(L"lifetime"));
    }
    EXPECT_FALSE(FileMapping::open(L"lifetime"));
    EXPECT_EQ(lastError(), kErrorFileNotFound);

    // A holder ended outright takes its objects with it.
    Event written = Event::createOrOpen(L"crashed-written", true, false);
    ChildProcess writer(peer(), {"map-write", "crashed", "64", "stale"});
    ASSERT_EQ(written.wait(10000), WaitResult::Signaled);
    EXPECT_TRUE(FileMapping::open(L"crashed"));
    writer.terminate();
    writer.waitExit();
    FileMapping fresh = FileMapping::createOrOpen(L"crashed", 64);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh.alreadyExisted());
    EXPECT_EQ(fresh.map(64).data()[0], 0);
}

TEST(Win32Objects, AViewBeyondTheMappingIsRefused) {
    FileMapping mapping = FileMapping::createOrOpen(L"sized", 4128);
    ASSERT_TRUE(mapping);
    FileMapping again = FileMapping::createOrOpen(L"sized", 100000);
    ASSERT_TRUE(again.alreadyExisted());
    EXPECT_EQ(again.size(), FileMapping::open(L"sized").size());
    EXPECT_TRUE(again.map(4128));
    EXPECT_FALSE(again.map(again.size() + 1));
    EXPECT_EQ(lastError(), kErrorAccessDenied);
    EXPECT_FALSE(again.map(100000));
    if (underWine()) GTEST_SKIP() << "wine keeps a mapping's size in whole pages (8192 here)";
    // Within the last page, but beyond the mapping: refused all the same.
    EXPECT_EQ(again.size(), 4128u);
    EXPECT_FALSE(again.map(4129));
}

TEST(Win32Objects, ADeadWaiterHarmsNobody) {
    InterprocessMutex mutex = InterprocessMutex::createOrOpen(L"dead-waiter-mutex");
    InterprocessCondition condition = InterprocessCondition::createOrOpen(L"dead-waiter");
    Event waiting = Event::createOrOpen(L"dead-waiter-waiting", true, false);
    ASSERT_TRUE(mutex && condition && waiting);

    ChildProcess doomed(peer(), {"wait-condition", "dead-waiter"});
    ASSERT_EQ(waiting.wait(10000), WaitResult::Signaled);
    // It has let go of the mutex in its wait once this lock succeeds.
    ASSERT_EQ(mutex.lock(5000), InterprocessMutex::LockResult::Acquired);
    mutex.unlock();
    doomed.terminate();
    doomed.waitExit();

    waiting.reset();
    ChildProcess survivor(peer(), {"wait-condition", "dead-waiter"});
    ASSERT_EQ(waiting.wait(10000), WaitResult::Signaled);
    ASSERT_EQ(mutex.lock(5000), InterprocessMutex::LockResult::Acquired);
    mutex.unlock();
    condition.notifyAll();
    EXPECT_EQ(survivor.waitExit(10000ms), 0);
}

TEST(Win32Objects, NoNotificationIsLostBetweenTwoThreads) {
    // Ping-pong: each side waits for the other's turn with the proper
    // protocol; a lost notification shows as a round that needs the time-out.
    InterprocessMutex mutex = InterprocessMutex::createOrOpen(L"pingpong-mutex");
    InterprocessCondition condition = InterprocessCondition::createOrOpen(L"pingpong");
    FileMapping mapping = FileMapping::createOrOpen(L"pingpong-turn", 4);
    MappedView view = mapping.map(4);
    ASSERT_TRUE(mutex && condition && view);
    auto* turn = reinterpret_cast<volatile LONG*>(view.data());
    constexpr LONG kRounds = 300;
    auto play = [&](LONG parity, int& slowRounds) {
        InterprocessMutex own = InterprocessMutex::createOrOpen(L"pingpong-mutex");
        InterprocessCondition ownCondition = InterprocessCondition::createOrOpen(L"pingpong");
        for (LONG round = parity; round < kRounds; round += 2) {
            ASSERT_EQ(own.lock(5000), InterprocessMutex::LockResult::Acquired);
            while (*turn != round) {
                const uint64_t start = tickCount64();
                ASSERT_TRUE(ownCondition.wait(own, 2000, 5000));
                if (tickCount64() - start >= 1900) ++slowRounds;
            }
            *turn = round + 1;
            own.unlock();
            ownCondition.notifyAll();
        }
    };
    int slowA = 0;
    int slowB = 0;
    std::thread a([&] { play(0, slowA); });
    std::thread b([&] { play(1, slowB); });
    a.join();
    b.join();
    EXPECT_EQ(*turn, kRounds);
    EXPECT_EQ(slowA + slowB, 0) << "rounds that waited for the time-out";
}

namespace {

// The command line that the peer wrote (after its process id's line).
std::string commandLineIn(const std::string& file) {
    const std::string text = readFile(file);
    const auto newline = text.find('\n');
    return newline == std::string::npos ? std::string() : text.substr(newline + 1);
}

}  // namespace

TEST(Win32Process, CommandLineFromALauncherAndFromAShell) {
    TempDir dir;
    // As a shell passes it: the program's name first, then the arguments.
    {
        const std::string out = dir.file("shell.txt");
        ChildProcess child(peer(), {"command-line", out, "C:\\logs dir|Parlox|CITRIX", "a\"b"});
        ASSERT_EQ(child.waitExit(), 0);
        EXPECT_EQ(commandLineIn(out), "command-line " + out + " C:\\logs dir|Parlox|CITRIX a\"b");
    }
    // As a launcher passes it, without the program's name: the whole line is
    // taken as it is, quotes included. (The peer's own argument vector starts
    // with "launcher", which it takes for a program name.)
    {
        const std::string out = dir.file("launcher.txt");
        const std::wstring line = L"launcher command-line " + widen(out) + L" \"C:\\logs\"|Parlox|CITRIX";
        const uint32_t pid = startProcess(widen(peer()), line);
        ASSERT_NE(pid, 0u);
        ASSERT_TRUE(waitUntil([&] { return !commandLineIn(out).empty(); }, 10000ms));
        EXPECT_EQ(commandLineIn(out), narrow(line));
    }
}

TEST(Win32Process, LibraryErrorsAreTheSystemsCodes) {
    const Result<Library> missing = Library::load(L"no-such-library-here.dll");
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.status().code(), kErrorModNotFound);
    const Result<Library> kernel = Library::load(L"kernel32.dll");
    ASSERT_TRUE(kernel);
    EXPECT_NE(kernel->symbol("GetTickCount"), nullptr);
    EXPECT_EQ(kernel->symbol("NoSuchExport"), nullptr);
    EXPECT_EQ(lastError(), kErrorProcNotFound);
    EXPECT_TRUE(setDllDirectory(L"C:\\somewhere"));
    EXPECT_EQ(dllDirectory(), L"C:\\somewhere");
    EXPECT_TRUE(setDllDirectory(L""));
    EXPECT_EQ(dllDirectory(), L"");
    EXPECT_EQ(std::string(fileSeparator()), "\\");
    EXPECT_FALSE(isWow64Process());
}

// A library named by its path (the channel library in the user's folder) is
// loaded as its configuration is read: only when nobody else may change it.
// Wine keeps a file's access as POSIX mode bits, whose owner is always the
// user; the owners themselves are those of the named objects above.
TEST(Win32Process, ALibraryByPathIsLoadedOnlyWhenNobodyElseMayChangeIt) {
    TempDir dir;
    struct Case {
        const char* what;
        std::wstring access;  // the file's new access list, in SDDL
        uint32_t error;
        const char* failure;
    } cases[] = {
        {"the user's alone", L"D:P(A;;FA;;;" + userSidText() + L")", kErrorSuccess, ""},
        {"others may read it", L"D:P(A;;FA;;;" + userSidText() + L")(A;;FR;;;WD)", kErrorSuccess, ""},
        {"others may change it", L"D:P(A;;FA;;;" + userSidText() + L")(A;;FA;;;WD)", kErrorAccessDenied,
         "can be changed by other accounts (an entry for S-1-1-0): it is not loaded"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.file("lib" + std::to_string(n++) + ".dll");
        ASSERT_TRUE(CopyFileW(widen(binDir() + "/../testlibs/nofactory/SockBridge.dll").c_str(), widen(file).c_str(),
                              TRUE));
        Descriptor descriptor(c.access.c_str());
        ASSERT_TRUE(descriptor.ok);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.converted, &present, &dacl, &defaulted));
        std::wstring wide = widen(file);
        ASSERT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, dacl, nullptr),
                  static_cast<DWORD>(ERROR_SUCCESS));
        const Result<Library> library = Library::load(wide);
        const std::string& reason = library.status().reason();
        EXPECT_EQ(library.ok(), c.error == kErrorSuccess) << reason;
        EXPECT_EQ(library.status().code(), c.error);
        EXPECT_NE(reason.find(c.failure), std::string::npos) << reason;
    }
    const Result<Library> missing = Library::load(widen(dir.file("missing.dll")));
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.status().code(), kErrorModNotFound);
    EXPECT_NE(missing.status().reason().find("missing.dll"), std::string::npos) << missing.status().reason();
}
