#include "SendBuffer.h"

#include <algorithm>
#include <utility>

#include "BufferLimits.h"

namespace VeltroVirtualChannel::channels {

namespace {
// The buffer that the current thread drains, if any.
thread_local const SendBuffer* tDrainedHere = nullptr;
}  // namespace

void SendBuffer::drainedOnThisThread() { tDrainedHere = this; }

SendBuffer::Pushed SendBuffer::push(Frame frame, std::uint32_t messageSize) {
    std::unique_lock lock(mutex_);
    auto dropNotConnected = [&](const char* why) {
        const bool first = droppedWhileDown_++ == 0;
        lock.unlock();
        if (first) {
            NYX_LOG(logger_, Nyx::nyxlogger::LOG_WARNING, "SendData: " << why << ": dropping a message of " << messageSize
                                             << " bytes (further drops until the next connection are counted)");
        }
    };
    if (!open_) {
        dropNotConnected("not connected");
        return Pushed::Dropped;
    }
    const std::uint64_t generation = generation_;
    auto fits = [&] { return bytes_ == 0 || bytes_ + frame.size() <= SEND_BUFFER_SIZE; };
    if (!fits() && tDrainedHere != this) {
        ++waiters_;
        const bool room = room_.wait_for(lock, SEND_BUFFER_WAIT, [&] {
            return fits() || !open_ || generation_ != generation;
        });
        --waiters_;
        if (!open_ || generation_ != generation) {
            dropNotConnected("the connection went down while waiting for room");
            return Pushed::Dropped;
        }
        if (!room) {
            const std::size_t queued = bytes_;
            open_ = false;
            dropGeneration_ = generation;
            ++droppedWhileDown_;
            lock.unlock();
            room_.notify_all();  // other waiters drop theirs at once
            NYX_LOG(logger_, Nyx::nyxlogger::LOG_ERROR, "SendData: the send buffer stayed full for "
                                  << SEND_BUFFER_WAIT.count() << " ms (" << queued << " bytes queued): dropping a message of "
                                  << messageSize << " bytes and closing the connection");
            return Pushed::Stalled;
        }
    }
    const bool wasEmpty = queue_.empty();
    bytes_ += frame.size();
    queue_.push_back(std::move(frame));
    return wasEmpty ? Pushed::QueuedFirst : Pushed::Queued;
}

std::uint64_t SendBuffer::open(std::uint64_t& droppedMeanwhile) {
    std::lock_guard lock(mutex_);
    open_ = true;
    dropGeneration_ = 0;
    droppedMeanwhile = std::exchange(droppedWhileDown_, 0);
    return ++generation_;
}

SendBuffer::Discarded SendBuffer::close() {
    Discarded discarded;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        discarded.frames = queue_.size();
        discarded.bytes = bytes_;
        queue_.clear();
        bytes_ = 0;
        dropGeneration_ = 0;
    }
    room_.notify_all();
    return discarded;
}

bool SendBuffer::takeDropRequest(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (dropGeneration_ == 0 || dropGeneration_ != generation) return false;
    dropGeneration_ = 0;
    return true;
}

std::size_t SendBuffer::queuedBytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
}

bool SendBuffer::hasFrames() {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
}

void SendBuffer::takeFrames(std::deque<Frame>& into) {
    std::lock_guard lock(mutex_);
    while (!queue_.empty()) {
        into.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
}

void SendBuffer::written(std::size_t count) {
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        bytes_ -= std::min(bytes_, count);
        notify = waiters_ > 0;
    }
    if (notify) room_.notify_all();
}

}  // namespace VeltroVirtualChannel::channels
