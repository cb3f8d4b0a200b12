/* The Veltro client SDK, C interface: what a local client process needs to
 * talk to the channel agent of its session. This header is self-contained and
 * C-compatible; veltro/client.hpp is the C++ interface it is built on.
 *
 * The agent of a client name ("Parlox", "Roomaly", ...) runs in the user's
 * session. A client talks to it on the INFO channel (requests out,
 * notifications in) and moves payloads on streams: a stream the client writes
 * (asked for with veltro_info_open_stream) carries messages to the peer, a
 * stream the client reads (asked for with veltro_info_create_stream) brings
 * the peer's messages.
 *
 * Errors. Every call that can fail returns a veltro_error; VELTRO_OK is 0.
 * veltro_last_error_text() gives the reason of the calling thread's last
 * failure in words.
 *
 * Sessions. `session` names the session whose agent to talk to (letters,
 * digits, '-' and '_', at most 32); NULL or "" means the process's own: the
 * environment variable VELTRO_SESSION, or "0" when it is unset.
 *
 * Threads. Handles may be used from any thread; calls on one handle are
 * serialised by the library. Callbacks run on a thread of the library, one
 * at a time per handle, in arrival order; they must return promptly, and must
 * not close the handle that called them (that waits for the callback).
 *
 * Ownership. Handles belong to the caller until closed. Data passed to a
 * callback is valid only during the call. Strings returned by the library are
 * static or thread-local and must not be freed.
 */
#ifndef VELTRO_CLIENT_H
#define VELTRO_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(VELTRO_SDK_SHARED)
#  ifdef VELTRO_SDK_BUILDING
#    define VELTRO_API __declspec(dllexport)
#  else
#    define VELTRO_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define VELTRO_API __attribute__((visibility("default")))
#else
#  define VELTRO_API
#endif

/* The reasons a call fails. The values are stable. */
typedef enum veltro_error {
    VELTRO_OK = 0,
    VELTRO_E_INVALID_ARGUMENT = 1, /* a name, size or pointer the call cannot take */
    VELTRO_E_TOO_LARGE = 2,        /* a size beyond its documented maximum */
    VELTRO_E_NO_AGENT = 3,         /* no agent of the client name runs in the session */
    VELTRO_E_ATTACH_FAILED = 4,    /* a region or named object could not be made or opened */
    VELTRO_E_NOT_TAKEN = 5,        /* the agent did not take a request or message in time */
    VELTRO_E_TIMED_OUT = 6,        /* what was waited for did not happen in time */
    VELTRO_E_STOPPED = 7,          /* the caller asked the wait to stop */
    VELTRO_E_CHANNEL_DOWN = 8,     /* the agent's channel to its peer went down; nothing is carried until it is up */
    VELTRO_E_AGENT_ENDED = 9,      /* the agent of the client name ended */
    VELTRO_E_NO_ROOM = 10          /* the far side of a flow-controlled stream had no room in time; nothing was lost */
} veltro_error;

/* The largest message on a stream; larger ones are refused (VELTRO_E_TOO_LARGE). */
#define VELTRO_MAX_MESSAGE_SIZE (64u * 1024u * 1024u)
/* The largest data area of a stream's region. */
#define VELTRO_MAX_REGION_SIZE (64u * 1024u * 1024u)
/* The longest stream name: printable ASCII other than '/' and '\'. */
#define VELTRO_MAX_STREAM_NAME_LENGTH 175u
/* The largest INFO request, all its fields framed. */
#define VELTRO_MAX_REQUEST_SIZE 10240u

/* What the client does on a stream. */
typedef enum veltro_direction {
    VELTRO_READ = 0,  /* the client reads what the peer writes */
    VELTRO_WRITE = 1  /* the client writes to the peer */
} veltro_direction;

typedef struct veltro_info veltro_info;
typedef struct veltro_writer veltro_writer;
typedef struct veltro_reader veltro_reader;

/* The SDK's version: VELTRO_VERSION, VELTRO_VERSION_MAJOR, _MINOR, _PATCH. */
#include "veltro/client_version.h"

/* The version of the SDK linked at run time, such as "1.0.0.326". */
VELTRO_API const char* veltro_version(void);
/* "VELTRO_E_TIMED_OUT" and so on; "unknown" for other values. */
VELTRO_API const char* veltro_error_name(int error);
/* The reason of the calling thread's last failed call, in words. */
VELTRO_API const char* veltro_last_error_text(void);

/* One INFO notification: its fields, the key first. Runs on the library's thread. */
typedef void (*veltro_notification_fn)(void* context, const char* const* fields, const size_t* lengths,
                                       size_t count);

/* Attaches to the INFO channel of the agent of `client_name`. `on_notification`
 * (may be NULL) receives every notification from now on. */
VELTRO_API int veltro_info_open(const char* client_name, const char* session, veltro_notification_fn on_notification,
                                void* context, veltro_info** info);
/* Stops the notifications (waits for a running callback) and lets go. NULL is ignored. */
VELTRO_API void veltro_info_close(veltro_info* info);
/* Sends one request of `count` fields (the key first) and waits until the
 * agent has taken it: at most about 20 s when other clients' requests queue. */
VELTRO_API int veltro_info_send(veltro_info* info, const char* const* fields, const size_t* lengths, size_t count);
/* Asks the agent for a stream of `size` bytes' region that the client reads. */
VELTRO_API int veltro_info_create_stream(veltro_info* info, const char* name, uint32_t size);
/* Asks the agent for a stream of `size` bytes' region that the client writes. */
VELTRO_API int veltro_info_open_stream(veltro_info* info, const char* name, uint32_t size);
/* Waits at most `timeout_ms` until the agent says the stream is up for
 * `direction`, asking again every 3 s. */
VELTRO_API int veltro_info_wait_stream_up(veltro_info* info, const char* name, veltro_direction direction,
                                          uint32_t timeout_ms);
/* VELTRO_OK while the agent runs and its channel has not gone down since it
 * was up, as the agent says from the moment the handle attached; else
 * VELTRO_E_AGENT_ENDED or VELTRO_E_CHANNEL_DOWN (with the reason in
 * veltro_last_error_text). Never blocks. */
VELTRO_API int veltro_info_health(veltro_info* info);

/* Attaches to the region of a stream the client writes (after it is up). */
VELTRO_API int veltro_writer_open(const char* name, uint32_t size, const char* session, veltro_writer** writer);
/* Writes one message of 1 to VELTRO_MAX_MESSAGE_SIZE bytes, in slices of the
 * region's size; waits at most 2 s a slice for the agent to make room. */
VELTRO_API int veltro_writer_write(veltro_writer* writer, const void* data, size_t length);
VELTRO_API void veltro_writer_close(veltro_writer* writer);
/* From now on the writer knows what `info` hears of the agent: a write then
 * fails with VELTRO_E_AGENT_ENDED or VELTRO_E_CHANNEL_DOWN instead of
 * VELTRO_E_NOT_TAKEN, and with VELTRO_E_NO_ROOM when the agent held the
 * stream back because the far side had no room (write the message again).
 * A stream's delivery is asked for with veltro_info_send: the fields
 * "SetStreamDelivery", the name, and "all" or "newest". `info` may be closed
 * before the writer. */
VELTRO_API int veltro_writer_follow(veltro_writer* writer, veltro_info* info);

/* One message of a stream the client reads. Runs on the library's thread. */
typedef void (*veltro_message_fn)(void* context, const void* data, size_t length);

/* Attaches to the region of a stream the client reads; attach before asking
 * for the stream, so that nothing the agent writes finds it without its reader. */
VELTRO_API int veltro_reader_open(const char* name, uint32_t size, const char* session, veltro_message_fn on_message,
                                  void* context, veltro_reader** reader);
/* Stops the messages (waits for a running callback) and lets go. NULL is ignored. */
VELTRO_API void veltro_reader_close(veltro_reader* reader);
/* As veltro_writer_follow, for a reader. */
VELTRO_API int veltro_reader_follow(veltro_reader* reader, veltro_info* info);
/* VELTRO_OK, or why no more messages will come: VELTRO_E_AGENT_ENDED or
 * VELTRO_E_CHANNEL_DOWN (known once the reader follows an INFO channel).
 * Messages that arrived before are still delivered. */
VELTRO_API int veltro_reader_health(veltro_reader* reader);

#ifdef __cplusplus
}
#endif

#endif /* VELTRO_CLIENT_H */
