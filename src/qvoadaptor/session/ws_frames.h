// The browser's WebSocket frames on the way to the proxy, parsed in place: payloads are
// unmasked in the caller's buffer and handed out as spans, so that what one socket read
// brought leaves for the proxy in one gathered write. No I/O here.
//
// The reader takes only the frames of an ordinary binary stream: binary messages (one frame
// or fragmented), pings and pongs, all masked, with no reserved bit, within the message limit.
// Anything else (text, close, a frame the protocol forbids) is handed back, at its first
// byte, to the WebSocket library, which then reads on from exactly the state this reader
// had: handback() makes the bytes that put a reader fresh at a message boundary there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qvo {

// XORs p with key, starting at key byte `phase` (the payload offset modulo 4).
void unmaskInPlace(std::span<std::uint8_t> p, std::array<std::uint8_t, 4> key, std::size_t phase);

// A frame header as it came, when all of it is at hand.
struct FrameHeader {
    bool fin = false;
    std::uint8_t rsv = 0;  // the three reserved bits, in place (0x70)
    std::uint8_t op = 0;
    bool masked = false;
    bool canonical = true;  // the length in its shortest form
    std::uint64_t len = 0;
    std::array<std::uint8_t, 4> key{};
    std::size_t size = 0;  // header bytes
};
std::optional<FrameHeader> parseFrameHeader(std::span<const std::uint8_t> b);

// The bytes of a masked frame header.
std::vector<std::uint8_t> frameHeader(bool fin, std::uint8_t op, std::uint64_t len,
                                      std::array<std::uint8_t, 4> key);

class FrameReader {
public:
    explicit FrameReader(std::uint64_t messageMax) : max_(messageMax) {}

    enum class Stop {
        More,      // the rest of the input is the start of a frame: keep it, read more
        Ping,      // a ping was read: answer it, then go on from `used`
        Handover,  // the frame at `used` is the library's to read
    };
    struct Step {
        Stop stop;
        std::size_t used;                    // input bytes parsed (and payload unmasked)
        std::span<const std::uint8_t> ping;  // Ping: its payload, unmasked, inside the input
    };

    // Parses frames from the start of in (which starts where the last call stopped),
    // appending payload spans to out.
    Step parse(std::span<std::uint8_t> in, std::vector<std::span<const std::uint8_t>> &out);

    // The bytes a reader fresh at a message boundary must read first so that it then reads
    // `rest` (the input not parsed) from exactly this reader's state: for a message in
    // progress, a frame with as many payload bytes as the message has had, then, inside a
    // frame, a header for the rest of that frame. Followed by rest.
    std::vector<std::uint8_t> handback(std::span<const std::uint8_t> rest) const;
    // Payload bytes of handback()'s prefix that were delivered already.
    std::uint64_t handbackDelivered() const { return inMessage_ ? done_ : 0; }

    bool inMessage() const { return inMessage_; }

private:
    std::uint64_t max_;
    bool inMessage_ = false;  // a fragmented message awaits its continuation
    std::uint64_t done_ = 0;  // the message's payload delivered so far
    std::uint64_t remain_ = 0;
    bool fin_ = false;  // of the open frame
    std::array<std::uint8_t, 4> key_{};
    std::size_t phase_ = 0;
};

// Follows the frames of the bytes the library read while it was reading, to tell when it
// holds nothing it has not handed out: then the reader can take over.
class FrameFollower {
public:
    // Accounts for `payload` bytes the library gave from `bytes`, which start where the last
    // call's count ended; gives the count of bytes accounted for, or nothing when the bytes
    // cannot have given them.
    std::optional<std::size_t> consume(std::span<const std::uint8_t> bytes, std::uint64_t payload);
    // Between messages: no frame open, no message in progress.
    bool idle() const { return remain_ == 0 && !inMessage_; }

private:
    std::uint64_t remain_ = 0;
    bool inMessage_ = false;
    bool fin_ = false;
};

}  // namespace qvo
