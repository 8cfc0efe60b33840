/*
 * Checks relay control messages against their exact bytes on the wire: a three-byte header of
 * command, code and length, and serials sent as a Base64 cipher block. It checks that
 * MessageReader rebuilds the same messages however the stream is split. It also runs
 * receiveMessage, sendMessage and platform::sendAll over a Unix socket pair whose peer closes,
 * stalls, trickles or takes nothing, and checks that deadlines and a cancel descriptor end the
 * wait.
 */
#include "tunnel_client/ControlMessage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cipher/Base64.h"
#include "cipher/ValueCipher.h"
#include "platform/SendAll.h"
#include "tests/tunnel_client/FakeRelay.h"
#include "tunnel_client/TunnelSocket.h"

namespace tunnel {
namespace {

using sentrel::testing::readBytes;

TEST(ControlMessageWire, HeaderIsCommandCodeAndLengthBytes)
{
    // make fills code 10 (0x0A), so an empty 'P' is the three bytes P, 0x0A, 0.
    EXPECT_EQ(ControlMessage::make('P').serialize(), std::string("P\x0A\x00", 3));
    EXPECT_EQ(ControlMessage::make('S', "abc").serialize(),
        std::string("S\x0A\x03"
                    "abc",
            6));
    // 200 is above 127, so this checks that the length byte is written unsigned, as 0xC8.
    EXPECT_EQ(ControlMessage::make('S', std::string(200, 'z')).serialize(),
        std::string("S\x0A\xC8", 3) + std::string(200, 'z'));
    // A fresh message carries code 0; only the low bytes go on the wire.
    ControlMessage raw;
    raw.command = 'T';
    EXPECT_EQ(raw.serialize(), std::string("T\x00\x00", 3));
    // The length byte cannot announce more than 255 bytes.
    EXPECT_EQ(ControlMessage::make('S', std::string(256, 'z')).serialize(), std::nullopt);
}

TEST(ControlMessageWire, EncryptedSerialDecipheresToTheSerial)
{
    struct Case {
        const char* serial;
        std::size_t cipherBytes;
    };
    // The cases set the cipher length to the next multiple of 8 above the serial's length: 7
    // characters give 8 bytes, 8 and 12 give 16, and the empty serial still gives 8.
    const Case cases[] = { { "ABCDEFGH", 16 }, { "0123456789AB", 16 }, { "1234567", 8 }, { "", 8 } };
    for (const auto& c : cases) {
        const std::string payload = encryptSerial(c.serial);
        // Base64 turns every 3 bytes, rounded up, into 4 characters: 16 bytes give (16 + 2) / 3 *
        // 4 = 24, and 8 bytes give 12.
        EXPECT_EQ(payload.size(), (c.cipherBytes + 2) / 3 * 4) << c.serial;
        const std::string bytes = cipher::base64Decode(payload);
        ASSERT_EQ(bytes.size(), c.cipherBytes) << c.serial;
        const auto plain
            = cipher::decryptValue(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(plain) << c.serial;
        const std::string padded(plain->begin(), plain->end());
        const std::string serial = c.serial;
        // The deciphered block is the serial followed by NULs up to the cipher length, for example
        // "1234567" plus one NUL.
        EXPECT_EQ(padded, serial + std::string(c.cipherBytes - serial.size(), '\0')) << c.serial;
    }
    EXPECT_EQ(encryptSerial("ABCDEFGH").size(), 24u);
}

TEST(MessageReader, GivesTheSameMessagesHoweverTheBytesAreCut)
{
    // A long payload with a NUL, an empty one, and a length byte above 127.
    const std::string wire = sentrel::testing::relayMessage('D',
                                 std::string("70\0"
                                             "9",
                                     4))
        + sentrel::testing::relayMessage('O') + sentrel::testing::relayMessage('P', std::string(200, 'p'));
    struct Expected {
        char command;
        std::uint32_t length;
        std::string payload;
    };
    // 'D' announces 4 bytes but reads back as "70", because the payload stops at its first NUL;
    // its length field still counts all 4.
    const Expected expected[] = { { 'D', 4, "70" }, { 'O', 0, "" }, { 'P', 200, std::string(200, 'p') } };
    for (const std::size_t piece : { std::size_t { 1 }, std::size_t { 2 }, std::size_t { 3 }, std::size_t { 5 },
             std::size_t { 64 }, wire.size() }) {
        SCOPED_TRACE(piece);
        MessageReader reader;
        std::vector<ControlMessage> messages;
        for (std::size_t at = 0; at < wire.size(); at += piece) {
            reader.append(std::string_view(wire).substr(at, piece));
            // One append can finish several messages (the whole wire at once gives all three), so
            // next() is drained until it has nothing.
            while (auto message = reader.next())
                messages.push_back(std::move(*message));
            // Bytes are held exactly while a message is unfinished.
            const std::size_t end = std::min(at + piece, wire.size());
            // Messages end at 7 (3 + 4), 10 (+ 3) and 213 (+ 203) bytes. With pieces of 5 the ends
            // are 5, 10, 15…, so a part is held at 5 and 15 but not at 10.
            EXPECT_EQ(reader.holdsPart(), end != 7 && end != 10 && end != wire.size()) << end;
        }
        ASSERT_EQ(messages.size(), std::size(expected));
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].command, expected[i].command);
            // Code 10 is the 0x0A byte that relayMessage writes.
            EXPECT_EQ(messages[i].code, 10);
            EXPECT_EQ(messages[i].length, expected[i].length);
            EXPECT_EQ(messages[i].payload, expected[i].payload);
        }
    }
}

// near_ is the end the code under test uses and far_ plays the relay; resetting far_ closes the
// relay's side.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        near_.reset(fds[0]);
        far_.reset(fds[1]);
    }
    platform::UniqueFd near_;
    platform::UniqueFd far_;
};

TEST_F(SocketPair, LongPayloadsAreReadWholeAndKeepTheStreamInStep)
{
    const std::string longPayload(200, 'x');
    ASSERT_TRUE(sentrel::testing::writeBytes(far_.get(),
        sentrel::testing::relayMessage('P', longPayload) + sentrel::testing::relayMessage('O')
            + std::string("D\x0A\x04"
                          "70\0"
                          "9",
                7)));
    // If the 200-byte payload were read only in part, its rest would be taken as the next header
    // and the 'O' and 'D' checks would fail.
    auto first = receiveMessage(near_.get(), 2000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->command, 'P');
    EXPECT_EQ(first->length, 200u);
    EXPECT_EQ(first->payload, longPayload);
    auto second = receiveMessage(near_.get(), 2000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->command, 'O');
    EXPECT_EQ(second->payload, "");
    // The payload is text up to its first NUL.
    auto third = receiveMessage(near_.get(), 2000);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->command, 'D');
    EXPECT_EQ(third->payload, "70");
}

TEST_F(SocketPair, AShortMessageIsAFailedReceive)
{
    ASSERT_TRUE(sentrel::testing::writeBytes(far_.get(),
        std::string("D\x0A\x05"
                    "50",
            5)));
    // Closing the writer ends the stream after 2 of the 5 announced bytes, so the receive must
    // fail rather than return a cut payload.
    far_.reset();
    EXPECT_EQ(receiveMessage(near_.get(), 2000), std::nullopt);
}

TEST_F(SocketPair, AStalledMessageIsAFailedReceive)
{
    // Only two of the three header bytes arrive and the peer stays open, so only the 300 ms limit
    // can end the receive.
    ASSERT_TRUE(sentrel::testing::writeBytes(far_.get(), std::string("D\x0A", 2)));
    EXPECT_EQ(receiveMessage(near_.get(), 300), std::nullopt);
}

TEST_F(SocketPair, ATrickledMessageFailsAtItsOneDeadline)
{
    // Each piece comes well within the limit, the whole message does not.
    std::atomic<bool> done = false;
    std::thread trickle([&] {
        // 43 bytes at one per 50 ms take about 2.15 s, far past the 600 ms limit, yet no gap
        // exceeds 50 ms; a limit restarted at each read would never fire.
        const std::string wire = sentrel::testing::relayMessage('P', std::string(40, 'p'));
        for (char byte : wire) {
            if (done || !sentrel::testing::writeBytes(far_.get(), std::string(1, byte)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto start = sentrel::testing::Clock::now();
    EXPECT_EQ(receiveMessage(near_.get(), 600), std::nullopt);
    const double seconds = std::chrono::duration<double>(sentrel::testing::Clock::now() - start).count();
    // Set after the receive so the writer stops at its next byte instead of sending the rest.
    done = true;
    trickle.join();
    // The lower bound leaves a little slack under the 600 ms deadline; the upper bound shows the
    // receive did not wait for the whole message.
    EXPECT_GE(seconds, 0.55);
    EXPECT_LT(seconds, 1.5);
}

TEST_F(SocketPair, SendAllDeliversEveryByteInOrderThroughSmallBuffers)
{
    const int small = 4096;
    ::setsockopt(near_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(far_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // 4 << 20 is 4 MiB, 1024 times the 4096-byte buffers asked for above. Each byte depends on its
    // position, so a lost, repeated or reordered chunk fails the comparison.
    std::string data(4 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7919 / 251);
    std::size_t sent = 0;
    // sendAll runs on its own thread because it can finish only while this thread drains the other
    // end; sent is read only after join.
    std::thread writer([&] { sent = platform::sendAll(near_.get(), data); });
    // The small kernel buffers make the sender go round many times.
    const std::string received = readBytes(far_.get(), data.size(), 60000);
    writer.join();
    EXPECT_EQ(sent, data.size());
    // EXPECT_TRUE on the comparison keeps a failure from printing both 4 MiB strings.
    EXPECT_TRUE(received == data);
}

TEST_F(SocketPair, SendingToAClosedPeerFailsWithoutKillingTheProcess)
{
    // Writing to a socket whose peer has closed raises SIGPIPE, whose default action ends the test
    // program, so the test passes only if both calls just report failure.
    far_.reset();
    EXPECT_EQ(platform::sendAll(near_.get(), "hello"), 0u);
    EXPECT_FALSE(sendMessage(near_.get(), ControlMessage::make('P')));
}

// A relay that takes no bytes: a message gives up at its deadline, or at once
// when the cancel descriptor is raised, rather than waiting for room.
TEST_F(SocketPair, SendMessageGivesUpAtItsDeadlineOrCancel)
{
    ::fcntl(near_.get(), F_SETFL, ::fcntl(near_.get(), F_GETFL) | O_NONBLOCK);
    platform::SendWait noWait;
    // With its deadline already reached, this sendAll puts in only what the nonblocking socket
    // takes at once; 16 MiB is more than the buffers hold, so they stay full for the cases below.
    noWait.deadline = Clock::now();
    platform::sendAll(near_.get(), std::string(16 << 20, 'f'), noWait); // fills the buffers
    // eventfd starts with a count of 1, so the descriptor is readable at once: the cancel is
    // already raised.
    platform::UniqueFd raised(::eventfd(1, EFD_CLOEXEC));
    struct Case {
        const char* name;
        std::chrono::milliseconds deadline;
        int cancelFd;
        std::chrono::milliseconds atLeast;
    };
    // The deadline case must wait out most of its 300 ms. The cancelled case has a 20 s deadline,
    // so finishing under 5 s shows that the raised descriptor ended it.
    const Case cases[] = {
        { "deadline", std::chrono::milliseconds(300), kNoCancel, std::chrono::milliseconds(250) },
        { "cancelled", std::chrono::milliseconds(20000), raised.get(), std::chrono::milliseconds(0) },
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        EXPECT_FALSE(sendMessage(near_.get(), ControlMessage::make('P'), start + c.deadline, c.cancelFd)) << c.name;
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.atLeast) << c.name;
        EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    }
}

} // namespace
} // namespace tunnel
