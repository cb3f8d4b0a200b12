// What SockBridge takes from channels/common, shared with the other channel
// libraries: the send buffer, the callback queue and the log rate.
#pragma once

#include "channels/common/CallbackQueue.h"
#include "channels/common/LogRate.h"
#include "channels/common/SendBuffer.h"

namespace VeltroVirtualChannel::sockbridge {

using channels::CallbackQueue;
using channels::LogRate;
using channels::Received;
using channels::SendBuffer;

}  // namespace VeltroVirtualChannel::sockbridge
