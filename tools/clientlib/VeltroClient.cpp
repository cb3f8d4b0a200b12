#include "VeltroClient.h"

#include "ZEDUzirevizuVovuvi/Message.h"

namespace veltro::client {

namespace {
constexpr uint32_t kInfoRegionSize = 10240;
}

class InfoChannel::Listener : public SharedMemoryObserverI {
public:
    explicit Listener(NotificationHandler handler) : handler_(std::move(handler)) {}
    void onNewMessageReceived(std::string message, SharedMemoryI*) override {
        if (handler_) handler_(ZEDUzirevizuVovuvi::MessageParser::parseMsg(message));
    }

private:
    NotificationHandler handler_;
};

InfoChannel::InfoChannel(const std::string& clientName, NotificationHandler onNotification)
    : requests_(createSharedMemory(BROADCAST)),
      notifications_(createSharedMemory(BROADCAST)),
      listener_(std::make_unique<Listener>(std::move(onNotification))) {
    bool ok = requests_ && notifications_;
    ok = ok && notifications_->Open(clientName + "_Info_VC2STREAM", kInfoRegionSize);
    ok = ok && requests_->Create(clientName + "_Info_STREAM2VC", kInfoRegionSize);
    if (ok) notifications_->subscribeObserver(listener_.get());
    valid_ = ok;
}

InfoChannel::~InfoChannel() {
    if (notifications_) notifications_->unsubscribeAllObservers();
}

bool InfoChannel::send(const Fields& fields) {
    if (!valid_) return false;
    ZEDUzirevizuVovuvi::MessageBuilder builder;
    for (const std::string& field : fields) builder.append(field);
    std::string message = builder.msg();
    uint32_t length = static_cast<uint32_t>(message.size());
    std::lock_guard lock(sendMutex_);
    return requests_->WriteData(message.data(), length);
}

StreamWriter::StreamWriter(const std::string& name, uint32_t size) : region_(createSharedMemory(PLAIN)) {
    valid_ = region_ && region_->Create(name, size);
}

bool StreamWriter::write(const void* data, uint32_t length) {
    return valid_ && region_->WriteData(static_cast<const char*>(data), length);
}

class StreamReader::Listener : public SharedMemoryObserverI {
public:
    explicit Listener(MessageHandler handler) : handler_(std::move(handler)) {}
    void onNewMessageReceived(std::string message, SharedMemoryI*) override {
        if (handler_) handler_(message);
    }

private:
    MessageHandler handler_;
};

StreamReader::StreamReader(const std::string& name, uint32_t size, MessageHandler onMessage)
    : region_(createSharedMemory(PLAIN)), listener_(std::make_unique<Listener>(std::move(onMessage))) {
    valid_ = region_ && region_->Open(name, size);
    if (valid_) region_->subscribeObserver(listener_.get());
}

StreamReader::~StreamReader() {
    if (region_) region_->unsubscribeAllObservers();
}

}  // namespace veltro::client
