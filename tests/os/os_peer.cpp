// The second process of the seam's multi-process tests.
//   os_peer map-write NAME SIZE TEXT   writes TEXT into the mapping, sets NAME-written, stays until NAME-done
//   os_peer set-event NAME             sets the named event
//   os_peer wait-event NAME MS         exits 0 when the event is set within MS, 1 otherwise
//   os_peer lock-and-hang NAME         locks the named mutex, sets NAME-locked, then sleeps until killed
//   os_peer wait-condition NAME        locks NAME-mutex, sets NAME-waiting, waits on the condition NAME
//                                      (at most 60 s); exits 0 when notified in time
//   os_peer command-line FILE ...      writes its command line (commandLine()) to FILE
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"
#include "veltro/os/Text.h"
#include "veltro/os/Time.h"

using namespace veltro::os;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    std::wstring name = widen(argv[2]);
    if (mode == "map-write" && argc == 5) {
        FileMapping mapping = FileMapping::createOrOpen(name, std::strtoull(argv[3], nullptr, 10));
        MappedView view = mapping.map(mapping.size());
        if (!view) return 3;
        std::memcpy(view.data(), argv[4], std::strlen(argv[4]));
        // Held until the end: an event that nobody holds any more is gone.
        Event written = Event::createOrOpen(name + L"-written", true, false);
        written.set();
        Event done = Event::createOrOpen(name + L"-done", true, false);
        return done.wait(30000) == WaitResult::Signaled ? 0 : 4;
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
    if (mode == "command-line") {
        std::ofstream(argv[2], std::ios::binary) << narrow(commandLine());
        return 0;
    }
    return 2;
}
