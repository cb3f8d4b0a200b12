// The second process of the seam's multi-process tests.
//   os_peer map-write NAME SIZE TEXT [THREADS]
//                                      writes TEXT into the mapping, sets NAME-written, stays until NAME-done
//                                      (with THREADS more threads waiting for it too)
//   os_peer set-event NAME             sets the named event
//   os_peer wait-event NAME MS         exits 0 when the event is set within MS, 1 otherwise
//   os_peer lock-and-hang NAME         locks the named mutex, sets NAME-locked, then sleeps until killed
//   os_peer wait-condition NAME        locks NAME-mutex, sets NAME-waiting, waits on the condition NAME
//                                      (at most 60 s); exits 0 when notified in time
//   os_peer command-line FILE ...      writes its process id (currentProcessId()) and, on the next
//                                      line, its command line (commandLine()) to FILE
//   os_peer lock-with-wall-clock-behind NAME MS
//                                      (POSIX) with the wall clock it reads an hour behind, waits MS
//                                      for the named mutex that the test holds; exits 0 when the wait
//                                      timed out after MS, 1 when it ended early
//   os_peer name-during-stuck-load LIBRARY MARKER
//                                      loads LIBRARY on one thread (a library whose load never ends
//                                      and which creates MARKER when it has begun), then has a thread
//                                      started before the load name its first object in a session of
//                                      its own; exits 0 when that object was made within 10 s
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

#include "veltro/os/Library.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"
#include "veltro/os/Text.h"
#include "veltro/os/Thread.h"
#include "veltro/os/Time.h"

using namespace veltro::os;

#if !defined(_WIN32)
namespace {
// Seconds by which the wall clock that this process reads is set back.
time_t gWallClockBehind = 0;
}  // namespace

// Every clock read of the program and its seam comes here: the wall clock can
// be stepped for this process alone.
extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
    const long rc = syscall(SYS_clock_gettime, clock, now);
    if (rc == 0 && clock == CLOCK_REALTIME) now->tv_sec -= gWallClockBehind;
    return static_cast<int>(rc);
}
#endif

namespace {

// What the host's shutdown waiter does while its channel library is still
// loading. The process is ended, not returned from: a load that never ends
// keeps the loader's lock, which a normal exit would wait for.
[[noreturn]] void nameDuringStuckLoad(const std::string& library, const std::string& marker) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool running = false;
        bool go = false;
        bool named = false;
    };
    static Shared shared;  // the threads outlive main's frame
    // Running before the load begins, as the waiter is: on Windows a thread
    // that starts during the load waits for the loader's lock before it runs.
    const bool started = startDetachedThread([] {
        {
            std::unique_lock lock(shared.mutex);
            shared.running = true;
            shared.changed.notify_all();
            if (!shared.changed.wait_for(lock, std::chrono::seconds(30), [] { return shared.go; })) return;
        }
        ScopedThreadSession session("stuck-load-probe");
        const bool made = static_cast<bool>(Event::createOrOpen(L"stuck-load-probe", true, false));
        std::lock_guard lock(shared.mutex);
        shared.named = made;
        shared.changed.notify_all();
    });
    if (!started) terminateCurrentProcess(3);
    {
        std::unique_lock lock(shared.mutex);
        if (!shared.changed.wait_for(lock, std::chrono::seconds(10), [] { return shared.running; })) {
            terminateCurrentProcess(3);
        }
    }
    if (!startDetachedThread([library] { static_cast<void>(Library::load(widen(library))); })) terminateCurrentProcess(3);

    const uint64_t start = tickCount64();
    while (!std::filesystem::exists(marker)) {
        if (tickCount64() - start > 20000) terminateCurrentProcess(4);
        sleepMs(5);
    }
    std::unique_lock lock(shared.mutex);
    shared.go = true;
    shared.changed.notify_all();
    const bool named = shared.changed.wait_for(lock, std::chrono::seconds(10), [] { return shared.named; });
    terminateCurrentProcess(named ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    std::wstring name = widen(argv[2]);
    if (mode == "map-write" && (argc == 5 || argc == 6)) {
        FileMapping mapping = FileMapping::createOrOpen(name, std::strtoull(argv[3], nullptr, 10));
        MappedView view = mapping.map(mapping.size());
        if (!view) return 3;
        std::memcpy(view.data(), argv[4], std::strlen(argv[4]));
        Event done = Event::createOrOpen(name + L"-done", true, false);
        std::vector<std::thread> waiters;
        for (unsigned long i = argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 0; i > 0; --i) {
            waiters.emplace_back([&done] { done.wait(30000); });
        }
        // Held until the end: an event that nobody holds any more is gone.
        Event written = Event::createOrOpen(name + L"-written", true, false);
        written.set();
        const bool signaled = done.wait(30000) == WaitResult::Signaled;
        for (std::thread& waiter : waiters) waiter.join();
        return signaled ? 0 : 4;
    }
    if (mode == "set-event") return Event::createOrOpen(name, true, false).set() ? 0 : 3;  // the test holds it
    if (mode == "wait-event" && argc == 4) {
        Event event = Event::createOrOpen(name, false, false);
        return event.wait(static_cast<uint32_t>(std::atoi(argv[3]))) == WaitResult::Signaled ? 0 : 1;
    }
    if (mode == "lock-and-hang") {
        InterprocessMutex mutex = InterprocessMutex::createOrOpen(name);
        if (mutex.lock(2000) != InterprocessMutex::LockResult::Acquired) return 3;
        Event locked = Event::createOrOpen(name + L"-locked", true, false);
        locked.set();
        for (;;) sleepMs(1000);
    }
    if (mode == "wait-condition") {
        InterprocessMutex mutex = InterprocessMutex::createOrOpen(name + L"-mutex");
        InterprocessCondition condition = InterprocessCondition::createOrOpen(name);
        Event waiting = Event::createOrOpen(name + L"-waiting", true, false);
        if (mutex.lock(2000) != InterprocessMutex::LockResult::Acquired) return 3;
        waiting.set();
        const uint64_t start = tickCount64();
        const bool relocked = condition.wait(mutex, 60000, 2000);
        mutex.unlock();
        return relocked && tickCount64() - start < 60000 ? 0 : 1;
    }
    if (mode == "name-during-stuck-load" && argc == 4) nameDuringStuckLoad(argv[2], argv[3]);
    if (mode == "command-line") {
        std::ofstream(argv[2], std::ios::binary) << currentProcessId() << '\n' << narrow(commandLine());
        return 0;
    }
#if !defined(_WIN32)
    if (mode == "lock-with-wall-clock-behind" && argc == 4) {
        gWallClockBehind = 3600;
        const uint32_t bound = static_cast<uint32_t>(std::atoi(argv[3]));
        InterprocessMutex mutex = InterprocessMutex::createOrOpen(name);
        const uint64_t start = tickCount64();
        if (mutex.lock(bound) != InterprocessMutex::LockResult::Timeout) return 3;
        return tickCount64() - start + 20 >= bound ? 0 : 1;
    }
#endif
    return 2;
}
