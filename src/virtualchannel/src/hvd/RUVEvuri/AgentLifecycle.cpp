#include "AgentLifecycle.h"

#include "VirtualChannelLogger.h"
#include "WakeUp.h"

namespace VeltroVirtualChannel::hvd {

std::atomic<uint32_t> protocolType{0};

namespace {
Nyx::nyxlogger::Logger* logger() {
    static Nyx::nyxlogger::Logger* const handle = NyxLogger_getLogger("VirtualChannel");
    return handle;
}
}  // namespace

using namespace Nyx::nyxlogger;

void runAgent() {
    NYX_LOG(logger(), LOG_DEBUG, "runAgent()");
    createWakeUpEvent();
    NYX_LOG(logger(), LOG_DEBUG, "blocking on g_hEvent");
    waitWakeUpEvent();
    closeWakeUpEvent();
    NYX_LOG(logger(), LOG_DEBUG, "runAgent exiting");
}

}  // namespace VeltroVirtualChannel::hvd
