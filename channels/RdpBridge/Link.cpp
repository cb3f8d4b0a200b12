/*
 * Runs the link as a state machine driven by its caller. Bytes read go through received to the
 * frame reader, then handle, and DATA on to the assembler; messages to send wait in messages_
 * until fillData cuts them into out_ as credit allows. Control frames wait in control_, and
 * nextOut moves them ahead of uncut and unwritten DATA. The caller alternates nextOut and wrote,
 * and calls tick by the time nextTick gives. Closing is final, and the first reason stays.
 */
#include "Link.h"

#include <algorithm>
#include <utility>

namespace VeltroVirtualChannel::rdpbridge {

Link::Link(Settings settings, Clock::time_point now) : settings_(std::move(settings)), lastHeard_(now) {
    receiveCredit_.reset(settings_.window);
}

void Link::start(Clock::time_point now) {
    lastHeard_ = now;
    if (settings_.sendsHelloFirst) sendHello();
}

void Link::sendHello() {
    Hello hello;
    hello.window = settings_.window;
    hello.clientName = settings_.clientName;
    hello.agentVersion = settings_.agentVersion;
    queueControl(buildHello(hello));
    helloSent_ = true;
}

// Frames are counted in outBytes_ here, so moving them to out_ later must not count them again.
void Link::queueControl(Bytes frame) {
    if (closed()) return;
    if (control_.size() >= CONTROL_BACKLOG_MAX) {
        return close(End::Broken, "the peer sends control frames faster than it reads our answers");
    }
    outBytes_ += frame.size();
    ++framesOut_;
    control_.push_back(std::move(frame));
}

void Link::close(End end, std::string why) {
    if (closed()) return;
    end_ = end;
    why_ = std::move(why);
    up_ = false;
}

void Link::received(const std::uint8_t* data, std::size_t size, Clock::time_point now,
                    std::vector<Message>& messages) {
    if (closed() || size == 0) return;
    lastHeard_ = now;
    std::vector<Frame> frames;
    const bool ok = reader_.feed(data, size, frames);
    // Frames completed before a fault in the stream are still handled, and the fault is reported
    // after them. If one of them closes the link, as REFUSED does, its reason is kept.
    for (const Frame& frame : frames) {
        if (closed()) break;
        ++framesIn_;
        handle(frame, now, messages);
    }
    if (!ok) close(End::Broken, reader_.fault());
}

void Link::handle(const Frame& frame, Clock::time_point now, std::vector<Message>& messages) {
    switch (frame.type()) {
    case FrameType::Hello: return handleHello(frame);
    case FrameType::Ping:
        if (const auto token = parseToken(frame.body(), frame.bodySize())) return queueControl(buildPong(*token));
        return close(End::Broken, "malformed PING");
    case FrameType::Pong: {
        const auto token = parseToken(frame.body(), frame.bodySize());
        if (!token) return close(End::Broken, "malformed PONG");
        // Only the PONG for the latest PING gives a round trip; an older or repeated one is
        // ignored.
        if (pingOutstanding_ && *token == pingToken_) {
            pingOutstanding_ = false;
            roundTripUs_ = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - pingSentAt_).count());
        }
        return;
    }
    case FrameType::Refused: {
        const auto text = parseRefused(frame.body(), frame.bodySize());
        return close(End::Refused, text ? *text : "malformed REFUSED");
    }
    case FrameType::Data:
    case FrameType::Credit:
        break;
    }
    if (!farHelloSeen_) return close(End::Broken, "DATA or CREDIT before the far HELLO");
    if (frame.type() == FrameType::Credit) {
        const auto room = parseCredit(frame.body(), frame.bodySize());
        if (!room) return close(End::Broken, "malformed CREDIT");
        if (!sendCredit_.giveBack(*room)) return close(End::Broken, "CREDIT beyond the window granted");
        return;
    }
    handleData(frame, messages);
}

void Link::handleHello(const Frame& frame) {
    if (farHelloSeen_) return close(End::Broken, "a second HELLO");
    const HelloParse parsed = parseHello(frame.body(), frame.bodySize(), settings_.clientName);
    if (!parsed.hello) {
        // REFUSED must be queued before close, because queueControl drops frames once the link is
        // closed. nextOut still hands it out afterwards.
        queueControl(buildRefused(helloFaultText(parsed.fault)));
        return close(End::Refusing, helloFaultText(parsed.fault));
    }
    farHello_ = *parsed.hello;
    farHelloSeen_ = true;
    // The credit must be set before up_ lets fillData spend it.
    sendCredit_.reset(farHello_.window);
    if (!helloSent_) sendHello();
    up_ = true;
}

void Link::handleData(const Frame& frame, std::vector<Message>& messages) {
    if (!receiveCredit_.received(frame.length())) return close(End::Broken, "DATA beyond the window granted");
    Bytes message;
    std::uint64_t cost = 0;
    switch (assembler_.take(frame.body(), frame.bodySize(), message, cost)) {
    case MessageAssembler::Step::More:
        // The piece is in the message being assembled: its room is owed at once.
        receiveCredit_.handedOn(frame.length());
        return;
    case MessageAssembler::Step::Complete:
        // Only the last frame's cost travels with the message, since the room for earlier pieces
        // is already owed. Adding theirs would give the same room back twice.
        messages.push_back({std::move(message), frame.length()});
        return;
    case MessageAssembler::Step::Broken:
        return close(End::Broken, MessageAssembler::faultText(assembler_.fault()));
    }
}

void Link::giveRoomBack(std::uint64_t cost, Clock::time_point now) {
    if (closed() || cost == 0) return;
    // The time is stamped only when nothing was owed, so a stream of small messages cannot keep
    // pushing the return back. With a window of 65536, a cost of 10000 waits; another 10000 makes
    // 20000, past the quarter of 16384, and one CREDIT returns it all.
    if (receiveCredit_.owed() == 0) owedSince_ = now;
    receiveCredit_.handedOn(cost);
    if (const std::uint32_t room = receiveCredit_.due(false)) queueControl(buildCredit(room));
}

// Messages may be queued before the link is up; they wait for fillData. On a closed link they are
// dropped.
void Link::send(Bytes message) {
    if (closed()) return;
    queuedBytes_ += message.size();
    messages_.push_back(std::move(message));
}

void Link::ping(Clock::time_point now) {
    pingToken_ = pingToken_ * 6364136223846793005u + 1442695040888963407u;  // any token; the PONG echoes it
    pingSentAt_ = now;
    lastPing_ = now;
    pingOutstanding_ = true;
    queueControl(buildPing(pingToken_));
}

void Link::tick(Clock::time_point now) {
    if (closed()) return;
    if (now - lastHeard_ >= SILENCE_LIMIT) return close(End::Silent, "the peer is silent");
    // The second condition spaces PINGs by PING_AFTER while the silence lasts; without it every
    // tick would send one.
    if (now - lastHeard_ >= PING_AFTER && now - lastPing_ >= PING_AFTER) ping(now);
    if (up_ && lastPing_ == Clock::time_point{}) ping(now);  // a first round trip for the figures
    if (receiveCredit_.owed() > 0 && now - owedSince_ >= QUIET_CREDIT) {
        if (const std::uint32_t room = receiveCredit_.due(true)) queueControl(buildCredit(room));
    }
}

Link::Clock::time_point Link::nextTick() const {
    if (closed()) return Clock::time_point::max();
    // The later of the two times mirrors the two conditions in tick. Using lastHeard_ alone would
    // give a time already past after a PING went unanswered, and the caller would wake without
    // pause.
    Clock::time_point next = std::min(lastHeard_ + SILENCE_LIMIT, std::max(lastHeard_, lastPing_) + PING_AFTER);
    if (receiveCredit_.owed() > 0) next = std::min(next, owedSince_ + QUIET_CREDIT);
    return next;
}

void Link::fillData() {
    // DATA only after both HELLOs: the far window is not known before.
    if (!up_) return;
    while (outBytes_ < OUT_AHEAD && !messages_.empty()) {
        // The splitter points into the front message, so that message must stay in place until the
        // last piece is cut. When credit runs out the splitter is kept, and the next call resumes
        // at the same piece.
        if (!splitter_) {
            const Bytes& message = messages_.front();
            splitter_.emplace(message.data(), static_cast<std::uint32_t>(message.size()), pieceLimit(farHello_.window));
        }
        const std::uint32_t cost = splitter_->nextCost();
        if (!sendCredit_.covers(cost)) return;
        sendCredit_.spend(cost);
        Bytes frame = splitter_->next();
        const bool first = (frame[LENGTH_SIZE + 1] & DATA_FIRST) != 0;
        // Leaves only the message's own bytes: the cost also covers the type byte, the flags and,
        // in a first piece, the total size.
        sentMessageBytes_ += cost - 1 - DATA_FLAGS_SIZE - (first ? DATA_TOTAL_SIZE : 0);
        outBytes_ += frame.size();
        ++framesOut_;
        out_.push_back(std::move(frame));
        if (splitter_->done()) {
            queuedBytes_ -= messages_.front().size();
            messages_.pop_front();
            splitter_.reset();
            ++messagesOut_;
        }
    }
}

std::size_t Link::takeSentMessageBytes() { return std::exchange(sentMessageBytes_, 0); }

const Bytes* Link::nextOut(std::size_t& offset) {
    // Control frames go between DATA frames, never inside one.
    if (outOffset_ == 0) {
        while (!control_.empty()) {
            out_.push_front(std::move(control_.back()));
            control_.pop_back();
        }
    }
    fillData();
    if (out_.empty() && !control_.empty()) {
        out_.push_back(std::move(control_.front()));
        control_.pop_front();
    }
    if (out_.empty()) return nullptr;
    offset = outOffset_;
    return &out_.front();
}

// The count applies to the front frame alone and must not exceed what is left of it. Call this
// before nextOut or hasOut runs again, since either may put a control frame in front.
void Link::wrote(std::size_t count) {
    outOffset_ += count;
    outBytes_ -= count;
    if (!out_.empty() && outOffset_ >= out_.front().size()) {
        out_.pop_front();
        outOffset_ = 0;
    }
}

// Not a plain query: through nextOut it may cut pieces and spend credit.
bool Link::hasOut() {
    std::size_t offset = 0;
    return nextOut(offset) != nullptr;
}

}  // namespace VeltroVirtualChannel::rdpbridge
