// The POSIX flavour of the seam: each object is a file in the session's
// private folder (in the user's runtime folder, else in /dev/shm); objects of
// another user, or open to others, are refused, and so is a session folder of another user; a process of
// another user reaches nothing in ours; an object whose holders all died
// counts as gone.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "veltro/os/Child.h"
#include "veltro/os/Error.h"
#include "veltro/os/Library.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"
#include "veltro/os/Status.h"
#include "veltro/os/Text.h"

using namespace veltro::os;
using namespace veltro::test;

namespace {

std::string peer() { return binDir() + "/os_peer"; }

std::string sessionDir() { return sessionObjectFolder(std::getenv("VELTRO_SESSION")); }

// Sets an environment variable (or removes it, for null) until the end of
// the scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value != nullptr) {
            setEnvironment(name, value);
        } else {
            unsetEnvironment(name);
        }
    }
    ~ScopedVariable() {
        if (previous_) {
            setEnvironment(name_, *previous_);
        } else {
            unsetEnvironment(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

bool objectFileExists(const std::string& file) { return std::filesystem::exists(sessionDir() + "/" + file); }

}  // namespace

TEST(FileMapping, NameIsRemovedWithTheLastHolderAndAfterAllHoldersDied) {
    {
        FileMapping first = FileMapping::createOrOpen(L"lifetime", 64);
        FileMapping second = FileMapping::open(L"lifetime");
        ASSERT_TRUE(second);
        first.close();
        EXPECT_TRUE(objectFileExists("m.lifetime"));
    }
    EXPECT_FALSE(objectFileExists("m.lifetime"));
    EXPECT_FALSE(FileMapping::open(L"lifetime"));
    EXPECT_EQ(lastError(), kErrorFileNotFound);

    // A holder killed outright leaves its file behind, but no holder from the
    // moment it has been reaped: the object counts as gone and is made anew,
    // zero-filled. The holder has several threads: some kernels let go of such
    // a killed process's mappings a while after its end, and its hold must not
    // last as long.
    Event crashedWritten = Event::createOrOpen(L"crashed-written", true, false);
    ChildProcess writer(peer(), {"map-write", "crashed", "64", "stale", "8"});
    ASSERT_EQ(crashedWritten.wait(5000), WaitResult::Signaled);
    writer.terminate();
    writer.waitExit();
    ASSERT_TRUE(objectFileExists("m.crashed"));
    FileMapping fresh = FileMapping::createOrOpen(L"crashed", 64);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh.alreadyExisted());
    EXPECT_EQ(fresh.map(64).data()[0], 0);
}

// Each kind of object as the seam makes it: the file of its name in the
// session folder, and whether it could be made or opened.
struct ObjectKindCase {
    const char* kind;
    char prefix;
    bool (*make)(const std::wstring& name);
};

const ObjectKindCase kObjectKinds[] = {
    {"mapping", 'm', [](const std::wstring& name) { return static_cast<bool>(FileMapping::createOrOpen(name, 64)); }},
    {"event", 'e', [](const std::wstring& name) { return static_cast<bool>(Event::createOrOpen(name, true, false)); }},
    {"mutex", 'x', [](const std::wstring& name) { return static_cast<bool>(InterprocessMutex::createOrOpen(name)); }},
    {"condition", 'c',
     [](const std::wstring& name) { return static_cast<bool>(InterprocessCondition::createOrOpen(name)); }},
};

TEST(FileMapping, ObjectsOfAnotherUserOrOpenToOthersAreRefused) {
    FileMapping mine = FileMapping::createOrOpen(L"mine", 64);  // makes the session folder
    ASSERT_TRUE(mine);
    struct stat st{};
    ASSERT_EQ(stat(sessionDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    for (const auto& kind : kObjectKinds) {
        SCOPED_TRACE(kind.kind);
        const std::string prefix = std::string(1, kind.prefix) + ".";
        std::string foreign = sessionDir() + "/" + prefix + "foreign";
        std::ofstream(foreign) << std::string(64, '\0');
        chmod(foreign.c_str(), 0600);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
            EXPECT_FALSE(kind.make(L"foreign"));
            EXPECT_EQ(lastError(), kErrorAccessDenied);
        }
        std::string open = sessionDir() + "/" + prefix + "readable";
        std::ofstream(open) << std::string(64, '\0');
        chmod(open.c_str(), 0644);
        EXPECT_FALSE(kind.make(L"readable"));
        EXPECT_EQ(lastError(), kErrorAccessDenied);
        std::filesystem::remove(foreign);
        std::filesystem::remove(open);
    }
    if (geteuid() == 0) {
        std::string foreign = sessionDir() + "/m.foreign";
        std::ofstream(foreign) << std::string(64, '\0');
        chmod(foreign.c_str(), 0600);
        ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
        EXPECT_FALSE(FileMapping::open(L"foreign"));
        EXPECT_EQ(lastError(), kErrorAccessDenied);
        std::filesystem::remove(foreign);
    }
}

// A local process of another user: foreign_user, started as root, drops to
// the unprivileged user below before it does anything.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;
const char* const kNeedsRoot = "a process of another user is made by dropping root's privileges; run as root";

std::optional<int> runAsOtherUser(std::vector<std::string> args) {
    args.insert(args.begin(), {std::to_string(kOtherUser), std::to_string(kOtherGroup)});
    ChildProcess child(binDir() + "/foreign_user", args);
    return child.waitExit(10000ms);
}

TEST(ForeignUser, CannotReachTheObjectsOfOurSession) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    FileMapping mapping = FileMapping::createOrOpen(L"Local\\guarded", 4096);
    MappedView view = mapping.map(4096);
    ASSERT_TRUE(view);
    std::memcpy(view.data(), "ours", 4);
    Event event = Event::createOrOpen(L"guarded-event", true, false);
    InterprocessMutex mutex = InterprocessMutex::createOrOpen(L"guarded-mutex");
    InterprocessCondition condition = InterprocessCondition::createOrOpen(L"guarded-condition");
    ASSERT_TRUE(event && mutex && condition);

    std::vector<std::string> args{"probe", std::to_string(getpid()), sessionDir()};
    for (const char* file : {"m.guarded", "e.guarded-event", "x.guarded-mutex", "c.guarded-condition"}) {
        struct stat st{};
        ASSERT_EQ(stat((sessionDir() + "/" + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, geteuid()) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        args.emplace_back(file);
    }
    EXPECT_EQ(runAsOtherUser(args), 0);

    // Nothing of ours was touched.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), 4), "ours");
    EXPECT_EQ(mutex.lock(2000), InterprocessMutex::LockResult::Acquired);
    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(FileMapping::open(L"guarded"));
}

// /dev/shm is open to everyone: another user can make the folder of a session
// of ours before we do, or a link there to a folder of ours. Neither is used,
// and nothing of ours is made through it.
TEST(ForeignUser, ASessionFolderMadeByAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    ScopedVariable noRuntimeFolder("XDG_RUNTIME_DIR", nullptr);  // the session folders are in /dev/shm
    FileMapping mine = FileMapping::createOrOpen(L"mine", 64);  // our own folder, the link's target
    ASSERT_TRUE(mine);
    struct Squat {
        const char* label;
        std::vector<std::string> command;  // after the path
    };
    for (const Squat& squat : {Squat{"folder", {"squat-folder"}}, Squat{"link", {"squat-link"}}}) {
        SCOPED_TRACE(squat.label);
        // Short whatever VELTRO_SESSION is; "t<pid>" like the test sessions,
        // whose leftovers the test command removes.
        const std::string session = "t" + std::to_string(getpid()) + "-squat-" + squat.label;
        const std::string path = "/dev/shm/veltro-u" + std::to_string(geteuid()) + "-s" + session;
        std::vector<std::string> args{squat.command[0], path};
        if (std::string(squat.label) == "link") args.push_back(sessionDir());
        ASSERT_EQ(runAsOtherUser(args), 0);

        {
            ScopedThreadSession inSquat(session);
            for (const auto& kind : kObjectKinds) {
                EXPECT_FALSE(kind.make(L"victim")) << kind.kind;
                EXPECT_EQ(lastError(), kErrorAccessDenied) << kind.kind;
            }
            EXPECT_FALSE(FileMapping::open(L"squatted"));
            EXPECT_EQ(lastError(), kErrorAccessDenied);
        }
        for (const auto& kind : kObjectKinds) {
            EXPECT_FALSE(std::filesystem::exists(path + "/" + kind.prefix + ".victim")) << kind.kind;
        }
        std::filesystem::remove_all(path);  // a link goes, not what it points to
    }
    EXPECT_TRUE(FileMapping::open(L"mine"));
}

// What only looks for objects (a client that finds no agent, the agent's
// clean-up of abandoned objects) makes no session folder; the first object
// made does.
TEST(Sessions, LookingForObjectsLeavesNoFolderBehind) {
    const std::string session = "t" + std::to_string(getpid()) + "-looked";
    const std::string folder = sessionObjectFolder(session);
    ASSERT_FALSE(std::filesystem::exists(folder));
    {
        ScopedThreadSession inSession(session);
        EXPECT_FALSE(FileMapping::open(L"nothing"));
        EXPECT_EQ(lastError(), kErrorFileNotFound);
        EXPECT_FALSE(Event::open(L"nothing"));
        EXPECT_EQ(removeAbandonedObjects(), 0u);
        EXPECT_FALSE(std::filesystem::exists(folder));
        FileMapping made = FileMapping::createOrOpen(L"made", 64);
        EXPECT_TRUE(made);
        EXPECT_TRUE(std::filesystem::exists(folder));
    }
    removeSessionLeftovers(session);
}

// The last object of a session takes its folder with it, whoever made the
// folder; an object made while another goes finds the folder again, however
// often it comes and goes. Catches: an empty session folder left behind by
// every process that ends (one more per agent start on a shared server), and
// a creation that fails when the folder it opened has just been removed.
TEST(Sessions, TheLastObjectTakesTheFolderAndObjectsMadeMeanwhileStillAre) {
    const std::string session = "t" + std::to_string(getpid()) + "-last";
    const std::string folder = sessionObjectFolder(session);
    {
        ScopedThreadSession inSession(session);
        FileMapping first = FileMapping::createOrOpen(L"first", 64);
        Event second = Event::createOrOpen(L"second", true, false);
        ASSERT_TRUE(first && second);
        first.close();
        EXPECT_TRUE(std::filesystem::exists(folder)) << "removed while it held an object";
        second.close();
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
    std::atomic<int> failures{0};
    const auto makeAndDrop = [&](const wchar_t* name) {
        ScopedThreadSession inSession(session);
        for (int i = 0; i < 2000; ++i) {
            FileMapping mapping = FileMapping::createOrOpen(name, 64);
            if (!mapping) ++failures;
        }
    };
    std::thread one(makeAndDrop, L"one");
    std::thread two(makeAndDrop, L"two");
    one.join();
    two.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(folder));
    removeSessionLeftovers(session);
}

// With a runtime folder of the user, the session folders live there, where
// nobody else can make one first: a folder squatted in /dev/shm is of no
// consequence. A runtime folder that others may enter, that is not the
// user's, or that is not an absolute path is not used.
TEST(ForeignUser, SessionFoldersInTheRuntimeFolderCannotBeSquatted) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    TempDir base;
    const std::string runtime = base.file("runtime");
    const std::string session = "t" + std::to_string(getpid()) + "-runtime";
    const std::string inShm = "/dev/shm/veltro-u" + std::to_string(geteuid()) + "-s" + session;
    const std::string inRuntime = runtime + "/veltro-u" + std::to_string(geteuid()) + "-s" + session;
    ASSERT_EQ(runAsOtherUser({"squat-folder", inShm}), 0);

    struct RuntimeCase {
        const char* label;
        std::string variable;  // XDG_RUNTIME_DIR
        mode_t mode;
        uid_t owner;
        std::string folder;  // where the session's objects are made
    };
    const RuntimeCase cases[] = {
        {"private", runtime, 0700, geteuid(), inRuntime},
        {"private, trailing separator", runtime + "/", 0700, geteuid(), inRuntime},
        {"open to others", runtime, 0711, geteuid(), inShm},
        {"of another user", runtime, 0700, kOtherUser, inShm},
        {"relative", "runtime", 0700, geteuid(), inShm},
        {"missing", runtime + "/missing", 0700, geteuid(), inShm},
    };
    for (const RuntimeCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::create_directory(runtime);
        ASSERT_EQ(chmod(runtime.c_str(), c.mode), 0);
        ASSERT_EQ(chown(runtime.c_str(), c.owner, 0), 0);
        ScopedVariable variable("XDG_RUNTIME_DIR", c.variable.c_str());
        EXPECT_EQ(sessionObjectFolder(session), c.folder);
        {
            ScopedThreadSession inSession(session);
            FileMapping mapping = FileMapping::createOrOpen(L"usable", 64);
            EXPECT_EQ(static_cast<bool>(mapping), c.folder == inRuntime);
            if (c.folder == inRuntime) {
                struct stat st{};
                ASSERT_EQ(stat(inRuntime.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0700u);
                EXPECT_TRUE(std::filesystem::exists(inRuntime + "/m.usable"));
            } else {
                EXPECT_EQ(lastError(), kErrorAccessDenied);
            }
        }
        std::filesystem::remove_all(runtime);
    }
    std::filesystem::remove_all(inShm);
}

// A failure of a system call carries the seam's code, with the Windows value
// that the callers log, and the system's words; nothing built from an ok
// status reads as a success without a value.
TEST(Status, SystemFailuresCarryTheSeamsCodeAndTheSystemsWords) {
    const struct {
        int systemCode;
        uint32_t code;
    } cases[] = {
        {ENOENT, kErrorFileNotFound},   {EACCES, kErrorAccessDenied},     {EPERM, kErrorAccessDenied},
        {EROFS, kErrorAccessDenied},    {ENOMEM, kErrorNotEnoughMemory},  {EINVAL, kErrorInvalidParameter},
        {ENAMETOOLONG, kErrorInvalidName}, {EEXIST, kErrorAlreadyExists}, {ETIMEDOUT, kErrorTimeout},
        {EIO, kErrorGenFailure},        {ENOSPC, kErrorGenFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.systemCode);
        const Status failed = Status::systemFailure(static_cast<uint32_t>(c.systemCode));
        EXPECT_FALSE(failed);
        EXPECT_EQ(failed.code(), c.code);
        EXPECT_EQ(failed.reason(), std::strerror(c.systemCode));
    }
    EXPECT_TRUE(Status());
    EXPECT_FALSE(Status::failure(kErrorSuccess, "no code given"));
    const Result<int> none = Status();
    EXPECT_FALSE(none);
    EXPECT_NE(none.status().code(), kErrorSuccess);
    const Result<int> value = 7;
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);
    EXPECT_TRUE(value.status());
}

// A library is loaded only from where no other user could have put it, and a
// load that fails for another reason than a missing file says why.
TEST(Library, IsNotLoadedFromWhereAnotherUserCouldPlantIt) {
    const std::string library = binDir() + "/../testlibs/nofactory/SockBridge" VELTRO_MODULE_SUFFIX;
    struct LoadCase {
        const char* label;
        std::function<void(const std::string& folder, const std::string& file)> prepare;
        bool needsRoot;  // chown to another user
        uint32_t error;
        const char* failure;  // a part of the reason, "" for none
        bool byName = true;   // also by bare name (a missing one is found on the test's library path)
    };
    const LoadCase cases[] = {
        {"private", [](const std::string&, const std::string&) {}, false, kErrorSuccess, ""},
        {"file of another user", [](const std::string&, const std::string& file) { ASSERT_EQ(chown(file.c_str(), kOtherUser, kOtherGroup), 0); },
         true, kErrorAccessDenied, "belongs to user 65534, neither the agent's user nor root"},
        {"folder of another user", [](const std::string& folder, const std::string&) { ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherGroup), 0); },
         true, kErrorAccessDenied, "belongs to user 65534"},
        {"file writable by others", [](const std::string&, const std::string& file) { ASSERT_EQ(chmod(file.c_str(), 0646), 0); },
         false, kErrorAccessDenied, "can be written by other users"},
        {"file writable by its group", [](const std::string&, const std::string& file) { ASSERT_EQ(chmod(file.c_str(), 0664), 0); },
         false, kErrorAccessDenied, "can be written by other users"},
        {"folder writable by others", [](const std::string& folder, const std::string&) { ASSERT_EQ(chmod(folder.c_str(), 0777), 0); },
         false, kErrorAccessDenied, "can be written by other users"},
        {"folder writable by others, sticky", [](const std::string& folder, const std::string&) { ASSERT_EQ(chmod(folder.c_str(), 01777), 0); },
         false, kErrorSuccess, ""},
        {"not a library", [](const std::string&, const std::string& file) { std::ofstream(file, std::ios::trunc) << "not a library\n"; },
         false, kErrorBadExeFormat, "SockBridge.so: "},  // dlerror(): "...: invalid ELF header" or "file too short"
        {"missing", [](const std::string&, const std::string& file) { std::filesystem::remove(file); },
         false, kErrorModNotFound, "SockBridge.so: no such file", false},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsRoot && geteuid() != 0) continue;
        TempDir base;
        const std::string folder = base.file("lib");
        const std::string file = folder + "/SockBridge.so";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        std::filesystem::copy_file(library, file);
        ASSERT_EQ(chmod(file.c_str(), 0755), 0);
        c.prepare(folder, file);
        // By path, and by bare name in the library search folder.
        for (const std::wstring& name : {widen(file), std::wstring(c.byName ? L"SockBridge.dll" : L"")}) {
            if (name.empty()) continue;
            ASSERT_TRUE(setDllDirectory(widen(folder)));
            const Result<Library> loaded = Library::load(name);
            const std::string& reason = loaded.status().reason();
            EXPECT_EQ(loaded.ok(), c.error == kErrorSuccess);
            EXPECT_EQ(loaded.status().code(), c.error);
            EXPECT_NE(reason.find(c.failure), std::string::npos) << reason;
            EXPECT_EQ(reason.empty(), *c.failure == '\0') << reason;
        }
        ASSERT_TRUE(setDllDirectory(L""));
    }
}

// The Windows component folder, or any other relative folder or path, would
// be taken from the working folder, which may be anybody's (a launcher's
// /tmp): nothing is looked for there.
TEST(Library, RelativeFoldersAndPathsAreNeverUsed) {
    TempDir work;
    const std::string component = "C:\\Program Files (x86)\\Common Files\\VMware\\Remote Experience";
    std::filesystem::create_directories(work.file(component));
    std::filesystem::copy_file(binDir() + "/../testlibs/nofactory/SockBridge" VELTRO_MODULE_SUFFIX,
                               work.file(component + "/IcaBridge.so"));
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(work.path());

    ASSERT_TRUE(setDllDirectory(widen(component)));
    const Result<Library> bySearch = Library::load(L"IcaBridge.dll");
    EXPECT_FALSE(bySearch);
    EXPECT_EQ(bySearch.status().code(), kErrorModNotFound);
    ASSERT_TRUE(setDllDirectory(L""));

    const Result<Library> byPath = Library::load(widen(component + "/IcaBridge.dll"));
    EXPECT_FALSE(byPath);
    EXPECT_EQ(byPath.status().code(), kErrorAccessDenied);
    EXPECT_NE(byPath.status().reason().find("is not an absolute path"), std::string::npos) << byPath.status().reason();

    std::filesystem::current_path(previous);
}

// A bounded wait for the named mutex lasts its bound whatever the wall clock
// does: the peer reads a wall clock an hour behind.
TEST(InterprocessMutex, ABoundedWaitFollowsTheMonotonicClock) {
    InterprocessMutex mutex = InterprocessMutex::createOrOpen(L"stepped");
    ASSERT_EQ(mutex.lock(1000), InterprocessMutex::LockResult::Acquired);
    ChildProcess waiter(peer(), {"lock-with-wall-clock-behind", "stepped", "500"});
    EXPECT_EQ(waiter.waitExit(), 0);
    EXPECT_TRUE(mutex.unlock());
}

// A file system that cannot hold an object refuses it when it is made: the
// pages are reserved then, so that no later write meets a missing page (a
// signal that would end the process).
TEST(FileMapping, AFileSystemThatCannotHoldItRefusesItWhenItIsMade) {
    constexpr uint64_t kFileSystemBytes = 1u << 20;
    const int code = runWithSmallSharedMemory(kFileSystemBytes, [] {
        // Half of the file system is taken: a second half-sized mapping no
        // longer fits, a quarter still does.
        FileMapping first = FileMapping::createOrOpen(L"Local\\Half", kFileSystemBytes / 2);
        MappedView firstView = first ? first.map(kFileSystemBytes / 2) : MappedView();
        if (!firstView) return 1;
        std::memset(firstView.data(), 0x5A, firstView.size());
        FileMapping second = FileMapping::createOrOpen(L"Local\\AnotherHalf", kFileSystemBytes / 2 + 4096);
        if (second) {
            // Today's failure: made without its pages, it ends us at the write.
            MappedView view = second.map(kFileSystemBytes / 2 + 4096);
            if (view) std::memset(view.data(), 0xA5, view.size());
            return 2;
        }
        if (lastError() != kErrorNotEnoughMemory) return 3;
        FileMapping quarter = FileMapping::createOrOpen(L"Local\\Quarter", kFileSystemBytes / 4);
        if (!quarter) return 4;
        MappedView view = quarter.map(kFileSystemBytes / 4);
        if (!view) return 5;
        std::memset(view.data(), 0xA5, view.size());
        return 0;
    });
    if (code < 0) GTEST_SKIP() << "this system lets a test make no private file system";
    EXPECT_EQ(code, 0) << "1-5: a step failed; 135: the process died of SIGBUS";
}

TEST(Process, TheHandleLimitIsRaisedToWhatTheSystemAllows) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 256) GTEST_SKIP() << "the hard limit is already low";
    rlimit lowered = before;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const uint64_t raised = raiseHandleLimit();
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(raised, static_cast<uint64_t>(after.rlim_cur));
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(after.rlim_cur, before.rlim_max);
    }
    EXPECT_GT(after.rlim_cur, 256u);
}

// A forked child exits with what its body returns; one that ignores the
// request to stop is killed once the grace is over.
TEST(Child, OneThatIgnoresTheRequestToStopIsKilledAfterTheGrace) {
    Child forked = Child::fork([] { return 7; });
    ASSERT_TRUE(forked);
    auto status = forked.waitFor(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 7);
    EXPECT_EQ(status->signal, 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const Handle readEnd(ready[0]);
    Handle writeEnd(ready[1]);
    Child stubborn = Child::fork([&] {
        ::signal(SIGTERM, SIG_IGN);
        [[maybe_unused]] const ssize_t told = ::write(writeEnd.get(), "!", 1);
        for (;;) ::pause();
        return 0;
    });
    ASSERT_TRUE(stubborn);
    writeEnd.reset();
    pollfd told{readEnd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&told, 1, 10000), 1) << "the child did not get to ignore SIGTERM";
    status = stubborn.stop(200ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_EQ(status->code, 128 + SIGKILL);
}
