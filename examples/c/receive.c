/* Receives COUNT messages from the peer on a stream and prints each on a line.
 *
 *   veltro-example-receive CLIENT STREAM COUNT
 *
 * The agent of CLIENT ("Parlox", ...) must run in this session (VELTRO_SESSION)
 * and be connected to its peer, where a client writes STREAM. Gives up when no
 * message has come for 30 s, and as soon as the agent ended or its channel to
 * the peer went down (once what had arrived is printed). */
#include <veltro/client.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

struct inbox {
    pthread_mutex_t mutex;
    pthread_cond_t arrived;
    int received;
};

/* Runs on the library's thread, one message at a time. */
static void on_message(void* context, const void* data, size_t length) {
    struct inbox* inbox = context;
    pthread_mutex_lock(&inbox->mutex);
    fwrite(data, 1, length, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    inbox->received += 1;
    pthread_cond_signal(&inbox->arrived);
    pthread_mutex_unlock(&inbox->mutex);
}

static int fail(const char* what, int error) {
    fprintf(stderr, "veltro-example-receive: %s: %s (%s)\n", what, veltro_last_error_text(), veltro_error_name(error));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: veltro-example-receive CLIENT STREAM COUNT\n");
        return 2;
    }
    const char* stream = argv[2];
    const int count = atoi(argv[3]);
    const uint32_t size = 64 * 1024;
    struct inbox inbox = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};
    veltro_info* info = NULL;
    veltro_reader* reader = NULL;
    int error = veltro_info_open(argv[1], NULL, NULL, NULL, &info);
    if (error != VELTRO_OK) return fail("cannot attach to the agent", error);
    /* The reader is attached before the stream is asked for. */
    error = veltro_reader_open(stream, size, NULL, on_message, &inbox, &reader);
    if (error == VELTRO_OK) error = veltro_info_create_stream(info, stream, size);
    if (error == VELTRO_OK) error = veltro_info_wait_stream_up(info, stream, VELTRO_READ, 20000);
    if (error != VELTRO_OK) {
        veltro_reader_close(reader);
        veltro_info_close(info);
        return fail("the stream did not come up", error);
    }
    fprintf(stderr, "veltro-example-receive: stream %s is up\n", stream);
    /* From now on the reader knows whether more messages can come. */
    veltro_reader_follow(reader, info);

    pthread_mutex_lock(&inbox.mutex);
    int quiet_seconds = 0;
    int health = VELTRO_OK;
    while (inbox.received < count && quiet_seconds < 30) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        const int before = inbox.received;
        const int waited = pthread_cond_timedwait(&inbox.arrived, &inbox.mutex, &until);
        if (inbox.received != before) {
            quiet_seconds = 0;
            continue;
        }
        if (waited == 0) continue; /* woken early */
        ++quiet_seconds;
        /* A quiet second: what had arrived is printed; is more to come? */
        health = veltro_reader_health(reader);
        if (health != VELTRO_OK) break;
    }
    const int received = inbox.received;
    pthread_mutex_unlock(&inbox.mutex);

    if (health != VELTRO_OK) fail("no more messages will come", health);
    veltro_reader_close(reader);
    veltro_info_close(info);
    return received >= count ? 0 : 1;
}
