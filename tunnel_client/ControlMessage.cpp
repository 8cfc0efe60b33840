#include "tunnel_client/ControlMessage.h"

#include "cipher/Base64.h"
#include "cipher/ValueCipher.h"

namespace tunnel {

ControlMessage ControlMessage::make(char command, std::string_view payload)
{
    ControlMessage message;
    message.command = command;
    message.code = kClientCode;
    message.length = static_cast<std::uint32_t>(payload.size());
    message.payload = payload;
    return message;
}

std::optional<std::string> ControlMessage::serialize() const
{
    if (length > kMaxPayloadBytes || payload.size() < length)
        return std::nullopt;
    std::string wire;
    wire.reserve(kHeaderBytes + length);
    wire += command;
    wire += static_cast<char>(code & 0xFF);
    wire += static_cast<char>(length & 0xFF);
    wire.append(payload, 0, length);
    return wire;
}

std::string encryptSerial(std::string_view serial)
{
    const auto bytes = cipher::encryptValue(serial);
    if (!bytes)
        return {};
    return cipher::base64Encode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

} // namespace tunnel
