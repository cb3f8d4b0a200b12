#include "WireLink.h"

#include <poll.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace VeltroVirtualChannel::rdptest {

using rdpbridge::FrameType;

WireLink::WireLink(ByteStream stream, std::string clientName, std::uint32_t window)
    : stream_(std::move(stream)), clientName_(std::move(clientName)), window_(window) {
    receiveCredit_.reset(window_);
}

bool WireLink::fail(std::string why) {
    if (problem_.empty()) problem_ = std::move(why);
    return false;
}

bool WireLink::writeAll(const Bytes& bytes, Clock::time_point until) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (failed()) return false;
        const long wrote = stream_.write(bytes.data() + done, bytes.size() - done);
        if (wrote < 0) return fail("the write failed");
        done += std::size_t(wrote);
        if (done == bytes.size()) break;
        if (Clock::now() >= until) return fail("the write did not finish in time");
        pollfd wait{stream_.fd, POLLOUT, 0};
        ::poll(&wait, 1, 50);
    }
    return true;
}

bool WireLink::handshake(bool sendFirst, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    rdpbridge::Hello own;
    own.window = window_;
    own.clientName = clientName_;
    own.agentVersion = "wire-test";
    if (sendFirst && !writeAll(rdpbridge::buildHello(own), until)) return false;
    while (!farHello_ && !failed() && Clock::now() < until) pump(until);
    if (!farHello_) return fail(failed() ? problem_ : "no HELLO in time");
    if (!sendFirst && !writeAll(rdpbridge::buildHello(own), until)) return false;
    return true;
}

bool WireLink::handle(const rdpbridge::Frame& frame) {
    switch (frame.type()) {
    case FrameType::Hello: {
        auto parsed = rdpbridge::parseHello(frame.body(), frame.bodySize(), clientName_);
        if (!parsed.hello) return fail(std::string("bad HELLO: ") + rdpbridge::helloFaultText(parsed.fault));
        sendCredit_.reset(parsed.hello->window);
        farHello_ = std::move(parsed.hello);
        return true;
    }
    case FrameType::Data: {
        if (!receiveCredit_.received(frame.length())) return fail("DATA beyond the window");
        Bytes message;
        std::uint64_t cost = 0;
        const auto step = assembler_.take(frame.body(), frame.bodySize(), message, cost);
        if (step == rdpbridge::MessageAssembler::Step::Broken)
            return fail(rdpbridge::MessageAssembler::faultText(assembler_.fault()));
        if (step == rdpbridge::MessageAssembler::Step::More) {
            // A piece that leaves its message open gives its room back at once.
            receiveCredit_.handedOn(frame.length());
            givenOfOpenMessage_ += frame.length();
            giveRoomBack(false);
            return true;
        }
        inbox_.emplace_back(std::move(message), cost - givenOfOpenMessage_);
        givenOfOpenMessage_ = 0;
        return true;
    }
    case FrameType::Credit: {
        const auto room = rdpbridge::parseCredit(frame.body(), frame.bodySize());
        if (!room || !sendCredit_.giveBack(*room)) return fail("bad CREDIT");
        return true;
    }
    case FrameType::Ping: {
        const auto token = rdpbridge::parseToken(frame.body(), frame.bodySize());
        return token ? writeAll(rdpbridge::buildPong(*token), Clock::now() + std::chrono::seconds(2)) : fail("bad PING");
    }
    case FrameType::Pong: return true;
    case FrameType::Refused:
        refusal_ = rdpbridge::parseRefused(frame.body(), frame.bodySize()).value_or("(malformed)");
        return fail("REFUSED: " + *refusal_);
    }
    return fail("unknown frame");
}

void WireLink::giveRoomBack(bool quiet) {
    if (const std::uint32_t room = receiveCredit_.due(quiet))
        writeAll(rdpbridge::buildCredit(room), Clock::now() + std::chrono::seconds(2));
}

bool WireLink::pump(Clock::time_point until) {
    if (failed()) return false;
    static thread_local std::vector<std::uint8_t> buffer(256 * 1024);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd wait{stream_.fd, POLLIN, 0};
    if (::poll(&wait, 1, int(std::clamp<long long>(left, 0, 100))) <= 0) {
        giveRoomBack(true);
        return true;
    }
    for (int turn = 0; turn < 8; ++turn) {
        const long got = stream_.read(buffer.data(), buffer.size());
        if (got < 0) return fail("the far side closed the link");
        if (got == 0) break;
        std::vector<rdpbridge::Frame> frames;
        const bool whole = reader_.feed(buffer.data(), std::size_t(got), frames);
        for (const auto& frame : frames)
            if (!handle(frame)) return false;
        if (!whole) return fail("broken frame: " + reader_.fault());
    }
    return true;
}

bool WireLink::send(const Bytes& message, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    if (!farHello_) return fail("no HELLO yet");
    rdpbridge::MessageSplitter splitter(message.data(), std::uint32_t(message.size()),
                                        rdpbridge::pieceLimit(farHello_->window));
    while (!splitter.done()) {
        while (!sendCredit_.covers(splitter.nextCost())) {
            if (Clock::now() >= until) return fail("no credit in time");
            if (!pump(until)) return false;
        }
        sendCredit_.spend(splitter.nextCost());
        if (!writeAll(splitter.next(), until)) return false;
    }
    return true;
}

std::optional<Bytes> WireLink::receive(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (inbox_.empty() && !failed() && Clock::now() < until) pump(until);
    if (inbox_.empty()) return std::nullopt;
    auto [message, room] = std::move(inbox_.front());
    inbox_.pop_front();
    receiveCredit_.handedOn(room);
    giveRoomBack(false);
    return std::move(message);
}

bool WireLink::sendRaw(const Bytes& bytes, std::chrono::milliseconds limit) {
    return writeAll(bytes, Clock::now() + limit);
}

bool WireLink::awaitEnd(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!failed() && Clock::now() < until) pump(until);
    return failed();
}

}  // namespace VeltroVirtualChannel::rdptest
