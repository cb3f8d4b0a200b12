#include "Outbound.h"

#include <algorithm>
#include <utility>

#include "Limits.h"

namespace VeltroVirtualChannel::sockbridge {

namespace {

veltro::os::Status closing(std::string why) {
    return veltro::os::Status::failure(veltro::os::kErrorGenFailure, std::move(why));
}

}  // namespace

bool Outbound::attach(const net::Socket& socket, const AeadKey& key, WireVersion version,
                      std::vector<std::uint8_t> handshakeRest) {
    std::lock_guard lock(mutex_);
    socket_ = &socket;
    version_ = version;
    sealer_.emplace(key);
    failure_.clear();
    if (!handshakeRest.empty()) {
        // Goes first, as a frame of no message.
        SealedFrame rest;
        rest.bytes = std::move(handshakeRest);
        sealed_.push_back(std::move(rest));
    }
    return sealer_->valid();
}

std::size_t Outbound::detach() {
    std::lock_guard lock(mutex_);
    std::size_t unsent = taken_.size();
    for (const SealedFrame& frame : sealed_) unsent += frame.messages;
    taken_.clear();
    sealed_.clear();
    sealedOffset_ = 0;
    sealer_.reset();
    socket_ = nullptr;
    return unsent;
}

bool Outbound::hasOutput() {
    std::lock_guard lock(mutex_);
    return !sealed_.empty() || !failure_.empty() || sendBuffer_.hasFrames();
}

Outbound::Sent Outbound::sendNow(std::vector<std::uint8_t>& outgoing) {
    // Quiet: no message offered for a while, whichever way it went.
    if (!offered_.passed()) return Sent::Declined;
    if (outgoing.size() > OUTGOING_HEAD_ROOM + QUICK_SEND_MAX + SEAL_TAG_SIZE) return Sent::Declined;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || socket_ == nullptr || !sealed_.empty() || !failure_.empty() || sendBuffer_.hasFrames())
        return Sent::Declined;
    taken_.push_back(std::move(outgoing));
    if (!packFrames(taken_, version_, *sealer_, sealed_)) {
        failure_ = "a frame could not be sealed";
        return Sent::Left;
    }
    sealed_.back().queued = 0;  // it never took room in the send buffer
    int error = 0;
    std::size_t budget = sealed_.back().size();
    if (writeSealed(budget, error) == Flush::Error) failure_ = net::errorText(error);
    if (!sealed_.empty()) return Sent::Left;
    ChannelStats::add(stats_.sentAtOnce, 1);
    return Sent::Written;
}

veltro::os::Status Outbound::write() {
    std::lock_guard lock(mutex_);
    if (socket_ == nullptr) return {};
    if (!failure_.empty()) return closing(failure_);
    // A budget per pass keeps reads going while the agent sends a lot.
    std::size_t budget = 8u * 1024u * 1024u;
    int error = 0;
    for (;;) {
        if (sealed_.empty()) {
            // Sealed in the order they go out, each with the next counter.
            sendBuffer_.takeFrames(taken_);
            if (!packFrames(taken_, version_, *sealer_, sealed_)) return closing("a frame could not be sealed");
            if (sealed_.empty()) return {};
        }
        const Flush flushed = writeSealed(budget, error);
        if (flushed == Flush::Error) return closing(net::errorText(error));
        if (flushed == Flush::Blocked || budget == 0) return {};
    }
}

Outbound::Flush Outbound::writeSealed(std::size_t& budget, int& error) {
    constexpr std::size_t MAX_IOV = 64;
    while (!sealed_.empty() && budget > 0) {
        net::Buffer buffers[MAX_IOV];
        std::size_t count = 0;
        std::size_t offset = sealedOffset_;
        for (const auto& frame : sealed_) {
            if (count == MAX_IOV) break;
            buffers[count] = net::Buffer{frame.data() + offset, frame.size() - offset};
            ++count;
            offset = 0;
        }
        const long n = net::sendGather(*socket_, buffers, count, error);
        if (n < 0) {
            if (net::isInterrupted(error)) continue;
            return net::isWouldBlock(error) ? Flush::Blocked : Flush::Error;
        }
        auto written = static_cast<std::size_t>(n);
        budget -= std::min(budget, written);
        ChannelStats::add(stats_.bytesOut, written);
        // Room in the send buffer: as many bytes as went out, and what is
        // left of a frame's queued bytes once it is out whole (a record
        // takes fewer bytes than the messages it holds took in the queue).
        std::size_t room = 0;
        while (written > 0) {
            SealedFrame& frame = sealed_.front();
            const std::size_t take = std::min(written, frame.size() - sealedOffset_);
            const std::size_t freed = std::min(take, frame.queued);
            frame.queued -= freed;
            room += freed;
            written -= take;
            sealedOffset_ += take;
            if (sealedOffset_ == frame.size()) {
                room += frame.queued;
                ChannelStats::add(stats_.framesOut, frame.messages);
                sealed_.pop_front();
                sealedOffset_ = 0;
            }
        }
        if (room > 0) sendBuffer_.written(room);
    }
    return Flush::Done;
}

}  // namespace VeltroVirtualChannel::sockbridge
