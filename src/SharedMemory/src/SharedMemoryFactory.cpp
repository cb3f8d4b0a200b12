#include <memory>

#include "MultipleWritersOneReaderSM.h"
#include "SharedMemoryBroadcast.h"
#include "SharedMemoryI.h"
#include "SharedMemoryWin.h"

std::shared_ptr<SharedMemoryI> createSharedMemory(SharedMemoryKind kind) {
    switch (kind) {
    case PLAIN: return std::make_shared<SharedMemoryWin>();
    case BROADCAST: return std::make_shared<SharedMemoryBroadcast>();
    case MULTIPLE_WRITERS: return std::make_shared<MultipleWritersOneReaderSM>();
    }
    return nullptr;
}
