"""What the soak's browser side and its fake proxy agree on: the content of each session's
byte streams, the X11 setup that carries a session's parameters to the proxy, the
requests the browser side sends after it and the units the proxy sends back.

Every payload byte of a session comes from a fixed pseudo-random block read from a
per-session offset, so a byte lost, doubled, reordered or taken from another session
shows as a mismatch at the position where it happened."""
import random
import struct

# A prime: a lost or doubled run of bytes goes unnoticed only when its length is a multiple of it.
PERIOD = 1048573
MAX_CHUNK = 1 << 17
_BLOCK = random.Random(20261217).randbytes(PERIOD)
_WRAPPED = _BLOCK + _BLOCK[:MAX_CHUNK]


def pattern(shift, offset, n):
    """Bytes offset..offset+n of the stream that starts at shift in the block."""
    out = []
    while n > 0:
        k = min(n, MAX_CHUNK)
        s = (shift + offset) % PERIOD
        out.append(_WRAPPED[s:s + k])
        offset += k
        n -= k
    return b"".join(out)


class PatternCheck:
    """Checks that the bytes fed, in order, continue a session's stream."""

    def __init__(self, shift):
        self.shift = shift
        self.offset = 0
        self.error = None

    def feed(self, data):
        if self.error:
            return False
        want = pattern(self.shift, self.offset, len(data))
        if data != want:
            at = next(i for i, (a, b) in enumerate(zip(data, want)) if a != b)
            self.error = f"payload byte {self.offset + at} differs from the stream"
            return False
        self.offset += len(data)
        return True


# ---------------------------------------------------------------- browser to proxy

SETUP_NAME = b"soak"
SETUP_DATA = struct.Struct("IIIHH")  # session, upstream shift, downstream shift, reply words, X11 units


def order_prefix(byte_order):
    return ">" if byte_order in (b"B", b"R", ord("B"), ord("R")) else "<"


def setup_block(byte_order, sid, up_shift, down_shift, reply_words, x11_units):
    """An X11 connection setup whose authorization data tells the proxy the session's parameters."""
    o = order_prefix(byte_order)
    data = struct.pack(o + SETUP_DATA.format, sid, up_shift, down_shift, reply_words, x11_units)
    return (byte_order + b"\0" + struct.pack(o + "HHHH", 11, 0, len(SETUP_NAME), len(data)) + b"\0\0"
            + SETUP_NAME + data)


def parse_setup(block):
    """(byte order prefix, sid, up shift, down shift, reply words, X11 units) or None."""
    o = order_prefix(block[0])
    major, _, n, d = struct.unpack(o + "HHHH", block[2:10])
    if block[0:1] not in b"BRlr" or major != 11 or n != len(SETUP_NAME) or d != SETUP_DATA.size:
        return None
    if block[12:16] != SETUP_NAME:
        return None
    return (o, *struct.unpack(o + SETUP_DATA.format, block[16:16 + SETUP_DATA.size]))


# After the setup (and the adaptor's client-address request) the browser side sends
# requests: kind, 0, payload length (u16 little-endian), payload.
REQ_HEAD = struct.Struct("<BBH")
REQ_DATA = 1  # payload: the next bytes of the upstream stream
REQ_FIN = 2  # payload: u64 count of upstream payload bytes sent; the proxy answers with a FIN unit
MAX_MESSAGE = 32768  # the adaptor's limit on a browser's WebSocket message
MAX_REQ_PAYLOAD = MAX_MESSAGE - REQ_HEAD.size  # a request alone in a message


def data_request(shift, offset, n):
    return REQ_HEAD.pack(REQ_DATA, 0, n) + pattern(shift, offset, n)


def fin_request(sent):
    return REQ_HEAD.pack(REQ_FIN, 0, 8) + struct.pack("<Q", sent)


# ---------------------------------------------------------------- proxy to browser

KELVO_DATA = 0x10  # payload: the next bytes of the downstream stream
KELVO_FIN = 0x11  # the answer to a FIN request
FIN_BODY = struct.Struct("<QQQ")  # downstream payload bytes sent, upstream payload bytes received, errors


def setup_reply(o, shift, words):
    """The setup reply: 8 header bytes, then 4 × words bytes of the downstream stream from offset 0."""
    return b"\x01\0" + struct.pack(o + "HHH", 11, 0, words) + pattern(shift, 0, 4 * words)


def x11_unit(o, shift, offset, i, extra_words):
    """The i-th X11 unit after the setup reply: an error (32 bytes) or a reply (32 + 4 L bytes)."""
    if i % 2 == 0:
        return b"\0\x03" + struct.pack(o + "H", i) + pattern(shift, offset, 28)
    return b"\x01\0" + struct.pack(o + "HI", i, extra_words) + pattern(shift, offset, 24 + 4 * extra_words)


def x11_payload_len(unit):
    return len(unit) - (4 if unit[0] == 0 else 8)


def kelvo_head(kind, n):
    return bytes([kind, n]) if n < 255 else bytes([kind, 255]) + struct.pack("<I", n)


def fin_unit(sent, received, errors):
    return kelvo_head(KELVO_FIN, FIN_BODY.size) + FIN_BODY.pack(sent, received, errors)


class DownCheck:
    """The browser side's reading of the proxy's stream, message by message: the setup
    reply, X11 units, then Kelvo units, every payload byte checked against the session's
    downstream stream; a message that ends inside a unit is counted (the adaptor promises
    whole units per message)."""

    def __init__(self, o, shift, reply_words):
        self.o = o
        self.reply_words = reply_words
        self.check = PatternCheck(shift)
        self.buf = bytearray()
        self.phase = "reply"
        self.split_messages = 0
        self.fin = None  # FIN_BODY fields once the FIN unit came
        self.error = None

    @property
    def received(self):
        return self.check.offset

    def message(self, data):
        if self.error:
            return
        self.buf += data
        while self.error is None and self._unit():
            pass
        if self.buf and self.error is None:
            self.split_messages += 1
        if self.error is None and self.check.error:
            self.error = self.check.error

    def _fail(self, why):
        self.error = why
        return False

    def _payload(self, start, end):
        self.check.feed(bytes(self.buf[start:end]))
        del self.buf[:end]
        return self.check.error is None

    def _unit(self):
        """Takes one whole unit from the buffer; False when the buffer holds none."""
        b = self.buf
        if self.phase == "reply":
            if len(b) < 8 or len(b) < 8 + 4 * self.reply_words:
                return False
            if bytes(b[:8]) != b"\x01\0" + struct.pack(self.o + "HHH", 11, 0, self.reply_words):
                return self._fail(f"setup reply header {bytes(b[:8]).hex()}")
            self.phase = "x11"
            return self._payload(8, 8 + 4 * self.reply_words)
        if not b:
            return False
        if self.phase == "x11":
            if b[0] > 1:
                self.phase = "kelvo"
                return True
            if len(b) < 32:
                return False
            n = 32 if b[0] == 0 else 32 + 4 * struct.unpack(self.o + "I", b[4:8])[0]
            if len(b) < n:
                return False
            return self._payload(4 if b[0] == 0 else 8, n)
        if len(b) < 2 or (b[1] == 255 and len(b) < 6):
            return False
        head, n = (2, b[1]) if b[1] < 255 else (6, struct.unpack("<I", b[2:6])[0])
        if len(b) < head + n:
            return False
        if b[0] == KELVO_DATA and self.fin is None:
            return self._payload(head, head + n)
        if b[0] == KELVO_FIN and n == FIN_BODY.size and self.fin is None:
            self.fin = FIN_BODY.unpack(b[head:head + n])
            del b[:head + n]
            return True
        return self._fail(f"unexpected unit {bytes(b[:head]).hex()} after {self.received} payload bytes")
