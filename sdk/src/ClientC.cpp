// The C interface: handles over the C++ objects, every failure's reason kept
// for the calling thread.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "veltro/Version.h"
#include "veltro/client.hpp"

// The installed header states the version that the project is built as.
static_assert(std::string_view(VELTRO_VERSION) == veltro::kVersion);
// The numeric parts are compared separately from the text, because the string assert alone would
// not notice a header whose three numbers disagree with its version string.
static_assert(VELTRO_VERSION_MAJOR == veltro::kVersionMajor && VELTRO_VERSION_MINOR == veltro::kVersionMinor &&
              VELTRO_VERSION_PATCH == veltro::kVersionPatch);

using namespace veltro::client;

// The handle is the sole owner of its channel. The open function makes one only around a valid
// channel, so the other functions check the handle for null but not the pointer inside it.
struct veltro_info {
    std::unique_ptr<InfoChannel> channel;
};
struct veltro_writer {
    std::unique_ptr<StreamWriter> writer;
};
struct veltro_reader {
    std::unique_ptr<StreamReader> reader;
};

namespace {

// One text per thread, so a failure on one thread cannot overwrite the reason that another is
// about to read.
thread_local std::string lastErrorText;

// Successful statuses pass through here as well and replace the text of an earlier failure.
// Functions that return VELTRO_OK directly leave the old text in place, so the text is meaningful
// only right after a failing call.
int report(const Status& status) {
    lastErrorText = status.message();
    return status.code();
}

int invalid(const char* what) { return report({VELTRO_E_INVALID_ARGUMENT, what}); }

// The null test has to come first, since building a std::string from a null pointer is undefined.
Session sessionOf(const char* session) { return Session{session == nullptr ? std::string() : std::string(session)}; }

}  // namespace

extern "C" {

const char* veltro_version(void) { return veltro::kVersion; }

// Returns string literals, so the caller frees nothing, and an unlisted code still gets a
// printable text instead of null.
const char* veltro_error_name(int error) {
    switch (error) {
        case VELTRO_OK: return "VELTRO_OK";
        case VELTRO_E_INVALID_ARGUMENT: return "VELTRO_E_INVALID_ARGUMENT";
        case VELTRO_E_TOO_LARGE: return "VELTRO_E_TOO_LARGE";
        case VELTRO_E_NO_AGENT: return "VELTRO_E_NO_AGENT";
        case VELTRO_E_ATTACH_FAILED: return "VELTRO_E_ATTACH_FAILED";
        case VELTRO_E_NOT_TAKEN: return "VELTRO_E_NOT_TAKEN";
        case VELTRO_E_TIMED_OUT: return "VELTRO_E_TIMED_OUT";
        case VELTRO_E_STOPPED: return "VELTRO_E_STOPPED";
        case VELTRO_E_CHANNEL_DOWN: return "VELTRO_E_CHANNEL_DOWN";
        case VELTRO_E_AGENT_ENDED: return "VELTRO_E_AGENT_ENDED";
        case VELTRO_E_NO_ROOM: return "VELTRO_E_NO_ROOM";
        default: return "unknown";
    }
}

// The pointer leads into this thread's string: the next reported result on the same thread may
// invalidate it, so copy the text to keep it.
const char* veltro_last_error_text(void) { return lastErrorText.c_str(); }

int veltro_info_open(const char* client_name, const char* session, veltro_notification_fn on_notification,
                     void* context, veltro_info** info) {
    // Tested before the first write through info. Once past it the caller's handle is null, and it
    // stays null on every failure below.
    if (client_name == nullptr || info == nullptr) return invalid("no client name, or nowhere to put the handle");
    *info = nullptr;
    InfoChannel::NotificationHandler handler;
    if (on_notification != nullptr) {
        // Only the context pointer is captured, so what it points to must live until the handle is
        // closed. The channel subscribes in its constructor, so a notification can arrive before
        // the caller has its handle.
        handler = [on_notification, context](const InfoChannel::Fields& fields) {
            // The arrays and the texts they point to last only for the callback. The lengths leave
            // out the terminator and let a field hold zero bytes: 'a', zero, 'b' is passed with
            // length 3.
            std::vector<const char*> texts;
            std::vector<size_t> lengths;
            for (const std::string& field : fields) {
                texts.push_back(field.c_str());
                lengths.push_back(field.size());
            }
            on_notification(context, texts.data(), lengths.data(), fields.size());
        };
    }
    auto channel = std::make_unique<InfoChannel>(client_name, std::move(handler), sessionOf(session));
    if (!channel->valid()) return report(channel->status());
    *info = new (std::nothrow) veltro_info{std::move(channel)};
    // If the handle cannot be allocated, the channel is destroyed on return, so nothing stays
    // subscribed.
    return *info == nullptr ? report({VELTRO_E_ATTACH_FAILED, "out of memory"}) : VELTRO_OK;
}

void veltro_info_close(veltro_info* info) { delete info; }

int veltro_info_send(veltro_info* info, const char* const* fields, const size_t* lengths, size_t count) {
    // Null arrays are accepted when count is 0. The request is then empty, and the channel's send
    // refuses it with VELTRO_E_INVALID_ARGUMENT.
    if (info == nullptr || (count > 0 && (fields == nullptr || lengths == nullptr))) {
        return invalid("no handle, or no fields");
    }
    InfoChannel::Fields request;
    for (size_t i = 0; i < count; ++i) {
        // A null field with length 0 counts as an empty field; with length 5 it is refused, as
        // there is nothing to copy.
        if (fields[i] == nullptr && lengths[i] != 0) return invalid("a field without its text");
        // Checked before the copy, so an absurd length is never read from the caller's memory.
        // This bounds a single field; send checks the size of the built message.
        if (lengths[i] > kMaxRequestSize) return report({VELTRO_E_TOO_LARGE, "a field longer than a request"});
        request.emplace_back(fields[i] == nullptr ? "" : std::string(fields[i], lengths[i]));
    }
    return report(info->channel->send(request));
}

int veltro_info_create_stream(veltro_info* info, const char* name, uint32_t size) {
    if (info == nullptr || name == nullptr) return invalid("no handle, or no stream name");
    return report(info->channel->createStream(name, size));
}

int veltro_info_open_stream(veltro_info* info, const char* name, uint32_t size) {
    if (info == nullptr || name == nullptr) return invalid("no handle, or no stream name");
    return report(info->channel->openStream(name, size));
}

int veltro_info_wait_stream_up(veltro_info* info, const char* name, veltro_direction direction, uint32_t timeout_ms) {
    if (info == nullptr || name == nullptr) return invalid("no handle, or no stream name");
    // A C caller can pass any integer as the enum. The cast below keeps the number, so both enums
    // must use the same values for reading and writing.
    if (direction != VELTRO_READ && direction != VELTRO_WRITE) return invalid("no such direction");
    // With a timeout of 0 this reports whether the stream's notification has already been seen:
    // the remembered names are searched once before the deadline is tested.
    return report(info->channel->waitStreamUp(name, static_cast<Direction>(direction), Milliseconds(timeout_ms)));
}

// This attaches to the region but sends the agent no request. Following openWriter, ask for the
// stream with veltro_info_open_stream and wait for its write direction first.
int veltro_writer_open(const char* name, uint32_t size, const char* session, veltro_writer** writer) {
    if (name == nullptr || writer == nullptr) return invalid("no stream name, or nowhere to put the handle");
    *writer = nullptr;
    auto made = std::make_unique<StreamWriter>(name, size, sessionOf(session));
    if (!made->valid()) return report(made->status());
    *writer = new (std::nothrow) veltro_writer{std::move(made)};
    return *writer == nullptr ? report({VELTRO_E_ATTACH_FAILED, "out of memory"}) : VELTRO_OK;
}

int veltro_writer_write(veltro_writer* writer, const void* data, size_t length) {
    if (writer == nullptr) return invalid("no handle");
    return report(writer->writer->write(data, length));
}

void veltro_writer_close(veltro_writer* writer) { delete writer; }

int veltro_info_health(veltro_info* info) {
    if (info == nullptr) return invalid("no handle");
    return report(info->channel->health());
}

int veltro_writer_follow(veltro_writer* writer, veltro_info* info) {
    if (writer == nullptr || info == nullptr) return invalid("no handle");
    // The writer takes a shared reference to the agent's state, not to the channel, so info may be
    // closed before the writer.
    writer->writer->follow(*info->channel);
    return VELTRO_OK;
}

int veltro_reader_open(const char* name, uint32_t size, const char* session, veltro_message_fn on_message,
                       void* context, veltro_reader** reader) {
    // Unlike the notification callback, the message callback is required.
    if (name == nullptr || reader == nullptr || on_message == nullptr) {
        return invalid("no stream name, no message callback, or nowhere to put the handle");
    }
    *reader = nullptr;
    // The message bytes belong to the reader and are valid only until the callback returns.
    auto made = std::make_unique<StreamReader>(
        name, size, [on_message, context](const std::string& m) { on_message(context, m.data(), m.size()); },
        sessionOf(session));
    if (!made->valid()) return report(made->status());
    *reader = new (std::nothrow) veltro_reader{std::move(made)};
    return *reader == nullptr ? report({VELTRO_E_ATTACH_FAILED, "out of memory"}) : VELTRO_OK;
}

void veltro_reader_close(veltro_reader* reader) { delete reader; }

int veltro_reader_follow(veltro_reader* reader, veltro_info* info) {
    if (reader == nullptr || info == nullptr) return invalid("no handle");
    reader->reader->follow(*info->channel);
    return VELTRO_OK;
}

// For a reader that follows no channel, this reports success once attached, whatever the agent
// does.
int veltro_reader_health(veltro_reader* reader) {
    if (reader == nullptr) return invalid("no handle");
    return report(reader->reader->health());
}

}  // extern "C"
