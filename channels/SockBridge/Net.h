// SockBridge's sockets are the channel libraries' own (channels/common/Net.h).
#pragma once

#include "channels/common/Net.h"

namespace VeltroVirtualChannel::sockbridge {

namespace net = channels::net;

}  // namespace VeltroVirtualChannel::sockbridge
