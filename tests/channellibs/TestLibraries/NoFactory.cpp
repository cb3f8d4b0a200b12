// A channel library for the host's tests that loads but exports no
// CreateInstance: only a factory under another name.
#include "VeltroVirtualChannel/VirtualChannel.h"

extern "C" __attribute__((visibility("default"))) VeltroVirtualChannel::VirtualChannel* CreateChannelInstance() {
    return nullptr;
}
