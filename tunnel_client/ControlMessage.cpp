/*
 * Builds the client's relay messages, turns them into wire bytes, cuts incoming bytes into whole
 * messages, and makes the enciphered serial payload. MessageReader keeps an unfinished message in
 * its buffer until later appends complete it.
 */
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
    // Refuses a payload over 255 bytes, or a hand-set length longer than the payload held, before
    // writing anything.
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

std::optional<ControlMessage> MessageReader::next()
{
    if (buffer_.size() < ControlMessage::kHeaderBytes)
        return std::nullopt;
    // The length byte is unsigned: 128 to 255 announce that many bytes.
    const std::size_t length = static_cast<unsigned char>(buffer_[2]);
    // A header announcing 200 bytes with 150 behind it returns nullopt and keeps every byte.
    if (buffer_.size() < ControlMessage::kHeaderBytes + length)
        return std::nullopt;
    ControlMessage message;
    message.command = buffer_[0];
    message.code = static_cast<unsigned char>(buffer_[1]);
    message.length = static_cast<std::uint32_t>(length);
    const std::string_view payload(buffer_.data() + ControlMessage::kHeaderBytes, length);
    // Payload "5000\0xx" yields "5000", while length stays 7.
    message.payload = payload.substr(0, payload.find('\0'));
    // Drops the whole announced length, NUL tail included, so the next message starts aligned.
    buffer_.erase(0, ControlMessage::kHeaderBytes + length);
    return message;
}

std::string encryptSerial(std::string_view serial)
{
    const auto bytes = cipher::encryptValue(serial);
    // Cipher failure gives an empty payload.
    if (!bytes)
        return {};
    return cipher::base64Encode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

} // namespace tunnel
