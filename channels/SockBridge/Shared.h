// What SockBridge takes from channels/common, shared with the other channel
// libraries: the send buffer, the callback queue, the log rate and the
// checked reading of files.
#pragma once

#include "channels/common/CallbackQueue.h"
#include "channels/common/Files.h"
#include "channels/common/LogRate.h"
#include "channels/common/SendBuffer.h"

namespace VeltroVirtualChannel::sockbridge {

using channels::CallbackQueue;
using channels::CheckedFile;
using channels::lastPathSeparator;
using channels::ownerOnlyHint;
using channels::readCheckedFile;
using channels::resolvePath;
using channels::LogRate;
using channels::Received;
using channels::SendBuffer;

}  // namespace VeltroVirtualChannel::sockbridge
