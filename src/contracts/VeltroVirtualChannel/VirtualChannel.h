// The channel library contract: what the agent needs from a protocol's
// channel library (a TCP bridge, or a vendor's virtual-channel runtime).
//
// A library exports the C factory `CreateInstance` by name. Each call returns a
// new channel object that the caller owns and deletes through its virtual
// destructor, before the library is unloaded.
#pragma once

#include <cstdint>

namespace VeltroVirtualChannel {

// Receives the channel's callbacks. They may arrive on any thread of the
// library; an observer may call VirtualChannel::SendData from inside them.
class Observer {
public:
    // Exactly one whole channel message per call. `data` may be null.
    virtual void OnVirtualChannelReceiveData(const uint8_t* data, uint32_t size) = 0;
    // The underlying channel became usable (true) or unusable (false).
    virtual void OnVirtualChannelAvailabilityChange(bool available) = 0;
    // The channel is going away.
    virtual void OnVirtualChannelShutdown() = 0;
    virtual ~Observer() = default;
};

// The channel object. The slot order is part of the binary contract with the
// channel libraries and must not change.
class VirtualChannel {
public:
    // Starts the underlying transport. The agent never calls it: a library
    // starts on its own when the object is created.
    virtual bool Start() = 0;
    // Sends one serialised message; the bytes reach the peer whole, as one
    // receive callback there. `logCollection` marks payload of a log-collection
    // stream. Never waits for a running callback to return, so it may be called
    // from inside one and from threads that a callback joins.
    virtual void SendData(const uint8_t* data, uint32_t size, bool logCollection) = 0;
    // Callbacks reach `observer` from then on.
    virtual void AddObserver(Observer* observer) = 0;
    // No callback reaches `observer` once this returns.
    virtual void RemoveObserver(Observer* observer) = 0;
    // The current availability of the transport. Not called by the agent, which
    // learns availability only from OnVirtualChannelAvailabilityChange.
    virtual bool IsAvailable() const = 0;
    // Stops the transport. Not called by the agent; the destructor stops it too.
    virtual void Stop() = 0;
    virtual ~VirtualChannel() = default;
};

}  // namespace VeltroVirtualChannel

// The exported factory of every channel library.
extern "C" {
using CreateInstanceFn = VeltroVirtualChannel::VirtualChannel* (*)();
}

// The optional export `SetChannelClient` of a channel library: the agent's
// client type name ("Parlox"), NUL-terminated, for a library whose link
// names it (RdpBridge's HELLO and local socket). The loader calls it once,
// after loading the library and before its first CreateInstance, on the
// thread that then calls CreateInstance; the library copies the text. A
// library without it is loaded and used as before.
extern "C" {
using SetChannelClientFn = void (*)(const char* clientName);
}

// The optional export `ChannelFigures` of a channel library: its own figures
// for `channel` (bytes and frames each way, reconnects, ...) as one line of
// "key=value" fields separated by blanks, written into `buffer` without a
// terminator; returns the length, at most `capacity`. A library without it
// gives no figures.
extern "C" {
using ChannelFiguresFn = uint32_t (*)(VeltroVirtualChannel::VirtualChannel* channel, char* buffer, uint32_t capacity);
}

// The optional export `ChannelProblem` of a channel library: why there is no
// working channel, as one line of text written into `buffer` without a
// terminator; returns its length, at most `capacity`, 0 when nothing is
// wrong. With a null `channel`: why the library's last CreateInstance call
// made no channel (its configuration refused, ...). With a channel that
// CreateInstance made: what keeps it from its peer now (its address in use,
// a refused handshake, ...); 0 once it is connected.
extern "C" {
using ChannelProblemFn = uint32_t (*)(VeltroVirtualChannel::VirtualChannel* channel, char* buffer, uint32_t capacity);
}

// The optional export `ChannelCheck` of a channel library: checks what a
// channel would start with (its configuration, its secret ...) without
// making one. Writes one line into `buffer` without a terminator, what a
// channel would do (the address it listens on or connects to) or why it could
// not start, and its length, at most `capacity`, into `length`; returns 1
// when a channel could start as configured, 0 when not.
extern "C" {
using ChannelCheckFn = int (*)(char* buffer, uint32_t capacity, uint32_t* length);
}

// The optional export `ChannelVersion` of a channel library: the version of
// the build it comes from ("1.0.0.326"), written into `buffer` without a
// terminator; returns its length, at most `capacity`. A library without it
// is taken for one older than the agent.
extern "C" {
using ChannelVersionFn = uint32_t (*)(char* buffer, uint32_t capacity);
}
