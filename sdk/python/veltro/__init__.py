"""The Veltro client SDK for Python: the agent's INFO channel and its streams.

A thin layer over the SDK's C interface (libveltroclient), loaded with ctypes;
nothing needs compiling. Linux only.

    import veltro
    with veltro.InfoChannel("Parlox") as info:
        with info.open_writer("Media-example-0001", 65536) as writer:
            writer.write(b"hello")

Every failure raises veltro.Error, whose `code` is one of the ERROR_* values
and whose text says why. `session` names the session of the agent (letters,
digits, '-' and '_'); None means the process's own (VELTRO_SESSION, or "0").

Notifications and messages arrive on a thread of the library and wait in a
queue until taken with next_notification() or receive(). The library is found
next to the package as installed; VELTRO_CLIENT_LIBRARY names another.
"""

import ctypes
import os
import queue
import time

__all__ = ["Error", "InfoChannel", "StreamWriter", "StreamReader", "version", "READ", "WRITE",
           "MAX_MESSAGE_SIZE", "MAX_REGION_SIZE"]

ERROR_INVALID_ARGUMENT = 1
ERROR_TOO_LARGE = 2
ERROR_NO_AGENT = 3
ERROR_ATTACH_FAILED = 4
ERROR_NOT_TAKEN = 5
ERROR_TIMED_OUT = 6
ERROR_STOPPED = 7
ERROR_CHANNEL_DOWN = 8   # the agent's channel to its peer went down
ERROR_AGENT_ENDED = 9    # the agent ended
ERROR_NO_ROOM = 10       # the far side of a flow-controlled stream had no room in time; nothing was lost

READ = 0   # the client reads what the peer writes
WRITE = 1  # the client writes to the peer

MAX_MESSAGE_SIZE = 64 * 1024 * 1024
MAX_REGION_SIZE = 64 * 1024 * 1024

# While receive() waits, it looks this often whether more messages can come
# (a look costs a few atomic loads), and once none can, waits this much
# longer for those that were still on their way.
_LOOK_EVERY = 0.2
_DRAIN_QUIET = 0.5


def _load():
    path = os.environ.get("VELTRO_CLIENT_LIBRARY")
    if not path:
        try:
            from ._library import RELATIVE_PATH
            path = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), RELATIVE_PATH))
        except ImportError:
            path = "libveltroclient.so.1"
    lib = ctypes.CDLL(path)
    c_int, c_uint32, c_size_t, c_char_p, c_void_p = (ctypes.c_int, ctypes.c_uint32, ctypes.c_size_t,
                                                     ctypes.c_char_p, ctypes.c_void_p)
    lib.veltro_version.restype = c_char_p
    lib.veltro_error_name.restype = c_char_p
    lib.veltro_error_name.argtypes = [c_int]
    lib.veltro_last_error_text.restype = c_char_p
    lib.veltro_info_open.argtypes = [c_char_p, c_char_p, c_void_p, c_void_p, ctypes.POINTER(c_void_p)]
    lib.veltro_info_close.argtypes = [c_void_p]
    lib.veltro_info_send.argtypes = [c_void_p, ctypes.POINTER(c_char_p), ctypes.POINTER(c_size_t), c_size_t]
    lib.veltro_info_create_stream.argtypes = [c_void_p, c_char_p, c_uint32]
    lib.veltro_info_open_stream.argtypes = [c_void_p, c_char_p, c_uint32]
    lib.veltro_info_wait_stream_up.argtypes = [c_void_p, c_char_p, c_int, c_uint32]
    lib.veltro_writer_open.argtypes = [c_char_p, c_uint32, c_char_p, ctypes.POINTER(c_void_p)]
    lib.veltro_writer_write.argtypes = [c_void_p, c_char_p, c_size_t]
    lib.veltro_writer_close.argtypes = [c_void_p]
    lib.veltro_reader_open.argtypes = [c_char_p, c_uint32, c_char_p, c_void_p, c_void_p, ctypes.POINTER(c_void_p)]
    lib.veltro_reader_close.argtypes = [c_void_p]
    lib.veltro_info_health.argtypes = [c_void_p]
    lib.veltro_writer_follow.argtypes = [c_void_p, c_void_p]
    lib.veltro_reader_follow.argtypes = [c_void_p, c_void_p]
    lib.veltro_reader_health.argtypes = [c_void_p]
    return lib


_lib = _load()

_NOTIFICATION = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                                 ctypes.POINTER(ctypes.c_size_t), ctypes.c_size_t)
_MESSAGE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


class Error(Exception):
    """A call of the SDK failed: `code` says how, the text why."""

    def __init__(self, code, text):
        super().__init__(f"{_lib.veltro_error_name(code).decode()}: {text}")
        self.code = code


def _check(code):
    if code != 0:
        raise Error(code, _lib.veltro_last_error_text().decode(errors="replace"))


def _text(value):
    data = value.encode() if isinstance(value, str) else value
    # The library takes NUL-terminated texts: one with a NUL inside would be
    # cut short there without a word.
    if data is not None and b"\0" in data:
        raise Error(ERROR_INVALID_ARGUMENT, f"a text with a NUL byte inside: {data!r}")
    return data


def version():
    """The SDK's version."""
    return _lib.veltro_version().decode()


class _Handle:
    """An SDK handle, closed by close(), at the end of a with block, or when collected."""

    _close = None  # the C function that closes this kind of handle

    def __init__(self):
        self._handle = ctypes.c_void_p()

    def close(self):
        if getattr(self, "_handle", None):
            self._close(self._handle)
            self._handle = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def __del__(self):
        self.close()


class InfoChannel(_Handle):
    """The INFO channel of the agent of `client_name` ("Parlox", ...)."""

    _close = staticmethod(_lib.veltro_info_close)

    def __init__(self, client_name, session=None):
        self._notifications = queue.Queue()
        self._callback = _NOTIFICATION(self._on_notification)
        super().__init__()
        _check(_lib.veltro_info_open(_text(client_name), _text(session), ctypes.cast(self._callback, ctypes.c_void_p),
                                     None, ctypes.byref(self._handle)))
        self._session = session

    def _on_notification(self, _context, fields, lengths, count):
        self._notifications.put([ctypes.string_at(fields[i], lengths[i]) for i in range(count)])

    def send(self, *fields):
        """Sends one request (the key first; str or bytes) and waits until the agent took it."""
        raw = [_text(f) for f in fields]
        texts = (ctypes.c_char_p * len(raw))(*raw)
        lengths = (ctypes.c_size_t * len(raw))(*[len(f) for f in raw])
        _check(_lib.veltro_info_send(self._handle, texts, lengths, len(raw)))

    def next_notification(self, timeout=None):
        """The next notification as a list of bytes fields, or None after `timeout` seconds."""
        try:
            return self._notifications.get(timeout=timeout)
        except queue.Empty:
            return None

    def create_stream(self, name, size):
        _check(_lib.veltro_info_create_stream(self._handle, _text(name), size))

    def open_stream(self, name, size):
        _check(_lib.veltro_info_open_stream(self._handle, _text(name), size))

    def set_delivery(self, name, delivery):
        """Asks for the delivery of a stream the client writes: "all" (writes wait while the far side has
        no room; ERROR_NO_ROOM when the bound runs out) or "newest" (the far side drops the oldest)."""
        if delivery not in ("all", "newest"):
            raise Error(ERROR_INVALID_ARGUMENT, f"delivery {delivery!r} is neither 'all' nor 'newest'")
        self.send("SetStreamDelivery", name, delivery)

    def wait_stream_up(self, name, direction, timeout=20.0):
        _check(_lib.veltro_info_wait_stream_up(self._handle, _text(name), direction, int(timeout * 1000)))

    def health(self):
        """Raises Error (ERROR_AGENT_ENDED, ERROR_CHANNEL_DOWN) once the agent ended or its channel went down."""
        _check(_lib.veltro_info_health(self._handle))

    def open_writer(self, name, size, timeout=20.0):
        """Asks for a stream this client writes, waits until it is up, and attaches; the writer follows this channel."""
        self.open_stream(name, size)
        self.wait_stream_up(name, WRITE, timeout)
        writer = StreamWriter(name, size, self._session)
        _check(_lib.veltro_writer_follow(writer._handle, self._handle))
        return writer

    def open_reader(self, name, size, timeout=20.0):
        """Attaches to a stream this client reads, asks for it and waits until it is up."""
        reader = StreamReader(name, size, self._session)
        try:
            self.create_stream(name, size)
            self.wait_stream_up(name, READ, timeout)
            _check(_lib.veltro_reader_follow(reader._handle, self._handle))
        except Error:
            reader.close()
            raise
        return reader


class StreamWriter(_Handle):
    """The client's end of a stream it writes (once the stream is up)."""

    _close = staticmethod(_lib.veltro_writer_close)

    def __init__(self, name, size, session=None):
        super().__init__()
        _check(_lib.veltro_writer_open(_text(name), size, _text(session), ctypes.byref(self._handle)))

    def write(self, message):
        """Writes one message of 1 to MAX_MESSAGE_SIZE bytes (a bytes-like object)."""
        # Checked before anything is copied: bytes(10**10) would be ten
        # gigabytes of zeros, and an integer is no message.
        view = memoryview(message)
        if view.nbytes > MAX_MESSAGE_SIZE:
            raise Error(ERROR_TOO_LARGE, f"a message of {view.nbytes} bytes is longer than {MAX_MESSAGE_SIZE}")
        data = view.tobytes()
        _check(_lib.veltro_writer_write(self._handle, data, len(data)))


class StreamReader(_Handle):
    """The client's end of a stream it reads; attach it before asking for the stream."""

    _close = staticmethod(_lib.veltro_reader_close)

    def __init__(self, name, size, session=None):
        self._messages = queue.Queue()
        self._callback = _MESSAGE(self._on_message)
        super().__init__()
        _check(_lib.veltro_reader_open(_text(name), size, _text(session), ctypes.cast(self._callback, ctypes.c_void_p),
                                       None, ctypes.byref(self._handle)))

    def _on_message(self, _context, data, length):
        self._messages.put(ctypes.string_at(data, length))

    def health(self):
        """Raises Error (ERROR_AGENT_ENDED, ERROR_CHANNEL_DOWN) once no more messages will come."""
        _check(_lib.veltro_reader_health(self._handle))

    def receive(self, timeout=None):
        """The next message as bytes, or None after `timeout` seconds. Once no more messages will come
        (the agent ended or its channel went down; known once the reader follows an INFO channel, as
        open_reader's does), the messages that arrived before are still returned, and then Error is
        raised (ERROR_AGENT_ENDED, ERROR_CHANNEL_DOWN) instead of waiting on."""
        deadline = None if timeout is None else time.monotonic() + timeout
        ended_at = None
        while True:
            if ended_at is None:
                try:
                    self.health()
                except Error:
                    ended_at = time.monotonic()
            now = time.monotonic()
            if ended_at is not None and now - ended_at >= _DRAIN_QUIET and self._messages.empty():
                self.health()  # raises
            left = None if deadline is None else deadline - now
            if left is not None and left <= 0:
                return None
            wait = _LOOK_EVERY if ended_at is None else max(0.0, ended_at + _DRAIN_QUIET - now) + 0.01
            try:
                message = self._messages.get(timeout=wait if left is None else min(wait, left))
            except queue.Empty:
                continue
            if ended_at is not None:
                ended_at = time.monotonic()  # quiet counts from the last message
            return message
