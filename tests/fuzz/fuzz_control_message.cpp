// The tunnel client's control-connection reader: the relay's bytes are read
// message by message (3-byte header, then exactly the announced payload)
// until the connection ends, as the control loop reads them.

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/SocketFeed.h"
#include "tunnel_client/ControlMessage.h"
#include "tunnel_client/TunnelSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto feed = sentrel::testing::SocketFeed::make(data, size);
    if (!feed.reader)
        return 0;
    std::size_t consumed = 0;
    while (const auto message = tunnel::receiveMessage(feed.reader.get(), 1000)) {
        FUZZ_CHECK(message->length <= tunnel::ControlMessage::kMaxPayloadBytes);
        FUZZ_CHECK(message->payload.size() <= message->length);
        FUZZ_CHECK(message->payload.find('\0') == std::string::npos);
        consumed += tunnel::ControlMessage::kHeaderBytes + message->length;
        FUZZ_CHECK(consumed <= feed.fed);
        // What was read is what the wire said.
        const std::size_t at = consumed - message->length - tunnel::ControlMessage::kHeaderBytes;
        FUZZ_CHECK(message->command == static_cast<char>(data[at]));
        FUZZ_CHECK(message->code == data[at + 1]);
        FUZZ_CHECK(message->length == data[at + 2]);
        FUZZ_CHECK(std::memcmp(message->payload.data(), data + at + 3, message->payload.size()) == 0);
        // Anything received can be sent on again, unchanged.
        const auto wire = tunnel::ControlMessage::make(message->command, message->payload).serialize();
        FUZZ_CHECK(wire && wire->size() == tunnel::ControlMessage::kHeaderBytes + message->payload.size());
    }
    return 0;
}
