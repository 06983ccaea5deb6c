/*
 * Parses the browser's WebSocket frames in place: parseFrameHeader decodes one header, and
 * FrameReader::parse walks a buffer frame by frame, unmasking data payloads where they lie and
 * collecting them as spans. It stops when it needs more input, when a ping needs an answer, or at
 * the first frame it does not take. Its state (the open frame, the key phase and the message's
 * progress) carries across calls, and handback turns that state into bytes a fresh reader can
 * start from. FrameFollower walks the same frames only to count the bytes behind payload the
 * library has handed out.
 */
#include "session/ws_frames.h"

#include <algorithm>
#include <cstring>

namespace qvo {

namespace {

constexpr std::uint8_t opCont = 0, opBinary = 2, opPing = 9, opPong = 10;

bool isControl(std::uint8_t op) { return (op & 0x8) != 0; }

}  // namespace

void unmaskInPlace(std::span<std::uint8_t> p, std::array<std::uint8_t, 4> key, std::size_t phase) {
    std::uint8_t k[8];
    // k holds the key twice over, starting at phase, so one 64-bit XOR covers eight payload bytes;
    // with phase 2 and key k0 k1 k2 k3, k is k2 k3 k0 k1 k2 k3 k0 k1.
    for (std::size_t i = 0; i < 8; ++i) k[i] = key[(phase + i) & 3];
    std::uint64_t w;
    std::memcpy(&w, k, 8);
    std::uint8_t *d = p.data();
    const std::size_t n = p.size();
    std::size_t i = 0;
    // Words through memcpy: any alignment, and a loop the compiler turns into vector code.
    for (; i + 32 <= n; i += 32) {
        std::uint64_t x[4];
        std::memcpy(x, d + i, 32);
        x[0] ^= w;
        x[1] ^= w;
        x[2] ^= w;
        x[3] ^= w;
        std::memcpy(d + i, x, 32);
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, d + i, 8);
        x ^= w;
        std::memcpy(d + i, &x, 8);
    }
    // The tail indexes k by offset modulo 4, which picks the same key byte the word loops used.
    for (; i < n; ++i) d[i] ^= k[i & 3];
}

std::optional<FrameHeader> parseFrameHeader(std::span<const std::uint8_t> b) {
    if (b.size() < 2) return std::nullopt;
    FrameHeader h;
    h.fin = (b[0] & 0x80) != 0;
    h.rsv = b[0] & 0x70;
    h.op = b[0] & 0x0f;
    h.masked = (b[1] & 0x80) != 0;
    const std::uint8_t len7 = b[1] & 0x7f;
    // A 7-bit length of 126 means a 16-bit length follows, and 127 means a 64-bit one; a masked
    // frame with a 16-bit length has a header of 2 + 2 + 4 = 8 bytes.
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    h.size = 2 + ext + (h.masked ? 4 : 0);
    if (b.size() < h.size) return std::nullopt;
    if (ext == 0) {
        h.len = len7;
    } else {
        h.len = 0;
        for (std::size_t i = 0; i < ext; ++i) h.len = h.len << 8 | b[2 + i];
        // A length that would have fit the shorter form, such as 125 sent in 16 bits, is marked
        // not canonical.
        h.canonical = h.len >= (ext == 2 ? 126u : 65536u);
    }
    if (h.masked) std::memcpy(h.key.data(), b.data() + 2 + ext, 4);
    return h;
}

std::vector<std::uint8_t> frameHeader(bool fin, std::uint8_t op, std::uint64_t len,
                                      std::array<std::uint8_t, 4> key) {
    std::vector<std::uint8_t> h{static_cast<std::uint8_t>((fin ? 0x80 : 0) | op)};
    if (len < 126) {
        h.push_back(static_cast<std::uint8_t>(0x80 | len));
    } else {
        const std::size_t ext = len < 65536 ? 2 : 8;
        // The mask bit is always set, and the length takes its shortest form: 300 becomes 126
        // followed by 0x01 0x2C.
        h.push_back(ext == 2 ? 0x80 | 126 : 0x80 | 127);
        for (std::size_t i = ext; i-- > 0;) h.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    }
    h.insert(h.end(), key.begin(), key.end());
    return h;
}

FrameReader::Step FrameReader::parse(std::span<std::uint8_t> in,
                                     std::vector<std::span<const std::uint8_t>> &out) {
    std::size_t pos = 0;
    for (;;) {
        // Inside a data frame, as much of its payload as the input holds is unmasked and passed
        // on; phase_ keeps the key position, so the next call resumes mid-frame.
        if (remain_ > 0) {
            if (pos == in.size()) return {Stop::More, pos, {}};
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, in.size() - pos));
            const auto p = in.subspan(pos, k);
            unmaskInPlace(p, key_, phase_);
            out.push_back(p);
            phase_ = (phase_ + k) & 3;
            remain_ -= k;
            done_ += k;
            pos += k;
            if (remain_ == 0 && fin_) inMessage_ = false;
            continue;
        }
        const auto h = parseFrameHeader(in.subspan(pos));
        if (!h) return {Stop::More, pos, {}};
        // What the library would refuse, and what it reads other than binary data: text and
        // close frames end the bridge, so their handling stays the library's.
        bool ours = h->rsv == 0 && h->masked && h->canonical;
        // A binary frame may only start a message and a continuation may only carry one on, and
        // together they keep the message within max_: done_ + len <= max_.
        if (h->op == opBinary)
            ours = ours && !inMessage_ && h->len <= max_;
        else if (h->op == opCont)
            ours = ours && inMessage_ && h->len <= max_ - done_;
        else if (h->op == opPing || h->op == opPong)
            ours = ours && h->fin && h->len <= 125;
        else
            ours = false;
        if (!ours) return {Stop::Handover, pos, {}};

        if (isControl(h->op)) {
            // Whole or not at all, as the library reads control frames.
            const std::size_t len = static_cast<std::size_t>(h->len);
            // A control frame that is not wholly in the input is left, from its first byte, for
            // the next read.
            if (in.size() - pos < h->size + len) return {Stop::More, pos, {}};
            const auto payload = in.subspan(pos + h->size, len);
            unmaskInPlace(payload, h->key, 0);
            pos += h->size + len;
            // A ping stops parsing so that its reply is written before anything after it; a pong
            // is consumed and dropped.
            if (h->op == opPing) return {Stop::Ping, pos, payload};
            continue;
        }
        if (!inMessage_) {
            inMessage_ = true;
            done_ = 0;
        }
        remain_ = h->len;
        fin_ = h->fin;
        key_ = h->key;
        phase_ = 0;
        pos += h->size;
        // An empty final frame ends its message here, since no payload pass will come to clear
        // inMessage_.
        if (remain_ == 0 && fin_) inMessage_ = false;
    }
}

std::vector<std::uint8_t> FrameReader::handback(std::span<const std::uint8_t> rest) const {
    std::vector<std::uint8_t> b;
    if (inMessage_) {
        // The done_ payload bytes already went to the proxy, so the prefix frame only repeats
        // their count.
        b = frameHeader(false, opBinary, done_, {});
        b.resize(b.size() + done_, 0);  // a zero key: the payload as it stands
        if (remain_ > 0) {
            std::array<std::uint8_t, 4> key;
            // The rest of the frame is still masked from key position phase_, so the key is
            // rotated to start there: with phase_ 3 it becomes k3 k0 k1 k2.
            for (std::size_t i = 0; i < 4; ++i) key[i] = key_[(phase_ + i) & 3];
            const auto h = frameHeader(fin_, opCont, remain_, key);
            b.insert(b.end(), h.begin(), h.end());
        }
    }
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

std::optional<std::size_t> FrameFollower::consume(std::span<const std::uint8_t> bytes,
                                                  std::uint64_t payload) {
    std::size_t pos = 0;
    // Frames are walked only until the given payload is matched; headers and control frames after
    // its last byte are left for a later call.
    while (payload > 0) {
        if (remain_ > 0) {
            const std::uint64_t k = std::min(remain_, payload);
            if (bytes.size() - pos < k) return std::nullopt;
            pos += static_cast<std::size_t>(k);
            remain_ -= k;
            payload -= k;
            if (remain_ == 0 && fin_) inMessage_ = false;
            continue;
        }
        const auto h = parseFrameHeader(bytes.subspan(pos));
        if (!h) return std::nullopt;
        if (isControl(h->op)) {
            // Control frames carry no counted payload and are skipped whole; one that is cut short
            // means the bytes cannot account for the payload.
            if (bytes.size() - pos - h->size < h->len) return std::nullopt;
            pos += h->size + static_cast<std::size_t>(h->len);
            continue;
        }
        pos += h->size;
        remain_ = h->len;
        fin_ = h->fin;
        // inMessage_ stays set for a non-final frame, and for a final one until its payload has
        // been counted.
        inMessage_ = !(fin_ && remain_ == 0);
    }
    return pos;
}

}  // namespace qvo
