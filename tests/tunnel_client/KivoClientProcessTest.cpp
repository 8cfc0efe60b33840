// The real client program against a fake relay on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "cipher/Base64.h"
#include "cipher/ValueCipher.h"
#include "platform/NamedEvent.h"
#include "platform/Process.h"
#include "tests/support/ScratchFolder.h"
#include "tests/tunnel_client/FakeRelay.h"

namespace tunnel {
namespace {

using namespace sentrel::testing;
using sentrel::testing::readFile;
using sentrel::testing::writeFile;

// Builds the payload the client must send in its identification message: the serial is enciphered
// with cipher::encryptValue, and the resulting bytes are Base64-encoded, so the relay never sees
// the serial in plain text.
std::string expectedIdentification(const std::string& serial)
{
    const auto bytes = cipher::encryptValue(serial);
    return cipher::base64Encode(std::string(bytes->begin(), bytes->end()));
}

// Elapsed time as a fraction of a second, so the timing checks below can compare against ranges
// such as 9.0 to 14.0.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each test runs the real client binary with a scratch folder as its working directory, where
// config.txt, stdout.txt, stderr.txt and log_/LOG.txt live. relay_ takes the control connection,
// dataListener_ plays the relay's data port, and a named stop event unique to the test ends the
// client.
class KivoClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both listeners must already be bound, because their ports go into the client's arguments
        // and into 'D' messages.
        ASSERT_TRUE(relay_.valid());
        ASSERT_TRUE(dataListener_.valid());
        // The client inherits this directory, so it reads config.txt and writes its log and output
        // files here.
        std::filesystem::current_path(folder_.path());
        // An event of its own, so the test never stops a real client.
        static std::atomic<int> counter = 0;
        // The process id and a static counter make each name unique across concurrent test
        // binaries and across tests in one binary, for example KIVO-CLIENT-TEST-4242-0 and then
        // KIVO-CLIENT-TEST-4242-1.
        eventName_ = "KIVO-CLIENT-TEST-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        ::setenv("SENTREL_KIVO_EVENT", eventName_.c_str(), 1);
        // Manual reset means that once the event is set, it stays set until reset() is called. A
        // client started after set() would therefore see it at once, which is why stopClient
        // resets it.
        stopEvent_
            = platform::NamedEvent::open(eventName_, platform::ResetMode::Manual, platform::InitialState::NonSignalled);
        ASSERT_TRUE(stopEvent_);
    }

    // Sets the event even when no client was started. A client that is still running after 5 s is
    // killed, so no process outlives the test.
    void TearDown() override
    {
        stopEvent_->set();
        if (client_ && !client_->waitFor(5000))
            client_->kill();
    }

    // The seven positional words, in the order the client prints them: internal host and port,
    // relay host and port, serial, log level and buffer size.
    std::vector<std::string> words(const std::string& serial, std::uint16_t internalPort)
    {
        return { "127.0.0.1", std::to_string(internalPort), "127.0.0.1", std::to_string(relay_.port()), serial, "4",
            "8" };
    }

    // Starts the client with standard output and error in files.
    void startClient(const std::vector<std::string>& args, const platform::ProcessOptions& options = {})
    {
        // sh gets KIVO_CLIENT as $0 and the words as $@. exec replaces the shell with the client,
        // so waitFor, kill and exitCode act on the client itself while the redirections still
        // apply.
        std::vector<std::string> shellArgs = { "-c", "exec \"$0\" \"$@\" >stdout.txt 2>stderr.txt", KIVO_CLIENT };
        shellArgs.insert(shellArgs.end(), args.begin(), args.end());
        // Replaces any earlier client_. The loops and restarts therefore stop the previous client
        // first.
        client_ = platform::Process::start("/bin/sh", shellArgs, options);
        ASSERT_TRUE(client_);
    }

    // Starts the client with the write end of a state pipe as its descriptor
    // 3, and `environment`; returns the read end.
    UniqueFd startClientWithPipe(const std::vector<std::string>& args, std::vector<std::string> environment)
    {
        // Both ends close on exec, so the child keeps only what passedFd hands it. writeEnd is
        // closed when this function returns, which leaves the client as the only writer. Because
        // of that, the pipe reaches its end exactly when the client closes it or exits.
        int ends[2] = { -1, -1 };
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        UniqueFd readEnd(ends[0]);
        UniqueFd writeEnd(ends[1]);
        platform::ProcessOptions options;
        options.passedFd = writeEnd.get();
        options.environment = std::move(environment);
        startClient(args, options);
        return readEnd;
    }

    // Accepts the control connection and reads the identification.
    UniqueFd acceptControl(const std::string& serial, Clock::time_point* identifiedAt = nullptr, int timeoutMs = 15000)
    {
        // The reconnect tests pass 40000 here, because the client waits about 20 s before
        // connecting again.
        UniqueFd control = relay_.accept(timeoutMs);
        EXPECT_TRUE(control) << "no control connection";
        if (!control)
            return {};
        const auto hello = readMessage(control.get(), 15000);
        // Taken right after the identification is read, so ping timings are measured from the
        // moment the connection is identified.
        if (identifiedAt)
            *identifiedAt = Clock::now();
        EXPECT_TRUE(hello) << "no identification";
        if (hello) {
            EXPECT_EQ(hello->command, 'S');
            EXPECT_EQ(hello->code, 10);
            EXPECT_EQ(hello->payload, expectedIdentification(serial));
        }
        // Returned even when the identification checks failed, so a caller's ASSERT_TRUE only
        // tests that a connection arrived.
        return control;
    }

    std::string logText() { return readFile(folder_ / "log_" / "LOG.txt"); }

    // The client writes its log on its own schedule, so this re-reads the whole file every 20 ms
    // until the text appears or the deadline passes.
    bool waitForLog(const std::string& text, int timeoutMs = 10000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            if (logText().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Ends the client through the stop event and makes the event ready for
    // the next one.
    void stopClient()
    {
        // Set, wait, then reset. Without the reset, the next startClient would find the event
        // still signalled and end at once.
        stopEvent_->set();
        // EXPECT rather than ASSERT, so the reset still runs when the client fails to exit.
        EXPECT_TRUE(client_->waitFor(5000));
        stopEvent_->reset();
    }

    sentrel::testing::ScratchFolder folder_;
    sentrel::testing::WorkingDirectoryGuard workingDirectory_;
    Listener relay_;
    Listener dataListener_;
    std::string eventName_;
    // Optional because NamedEvent::open may fail; SetUp asserts that it did not.
    std::optional<platform::NamedEvent> stopEvent_;
    std::optional<platform::Process> client_;
};

TEST_F(KivoClient, IdentifiesWithTheEncipheredSerialAndPrintsItsWords)
{
    // Both serials run in one test, each with a fresh client and connection.
    for (const std::string serial : { "ABCDEFGH", "0123456789AB" }) {
        SCOPED_TRACE(serial);
        startClient(words(serial, 80));
        Clock::time_point at;
        UniqueFd control = acceptControl(serial, &at);
        ASSERT_TRUE(control);
        // Both serials fill two cipher blocks: 16 bytes, 24 Base64 characters.
        EXPECT_EQ(expectedIdentification(serial).size(), 24u);
        // Stopping first makes sure the client has ended before its output files are read.
        stopClient();
        EXPECT_EQ(client_->exitCode(), 0);
        // Each word is printed with a label on its own line, each line preceded by a newline, and
        // there is no newline at the end.
        EXPECT_EQ(readFile("stdout.txt"),
            "\n internalServer:127.0.0.1\n internalPort:80\n lLServer:127.0.0.1"
            "\n externalPort:"
                + std::to_string(relay_.port()) + "\n Camera Serial:" + serial + "\n logLevel:4\n Buffer Size:8");
        EXPECT_EQ(readFile("stderr.txt"), "");
        EXPECT_NE(logText().find("\t" + serial + ": Control connection to LL established on 127.0.0.1 "
                      + std::to_string(relay_.port()) + "\n"),
            std::string::npos)
            << logText();
    }
}

TEST_F(KivoClient, ConfigFileOverridesTheCommandLine)
{
    // The file gives a different serial and log level 3. The identification must then carry
    // FROMFILE1, not the command-line serial.
    writeFile("config.txt", "-s FROMFILE1 -l 3\n");
    startClient(words("CMDLINE1", 80));
    UniqueFd control = acceptControl("FROMFILE1");
    ASSERT_TRUE(control);
    ASSERT_TRUE(waitForLog("FROMFILE1: Control connection to LL established on"));
    // Level 3 from the file: a level 4 line never appears.
    ASSERT_TRUE(writeBytes(control.get(), relayMessage('D', "1") + relayMessage('O')));
    // Waiting for this line first proves the 'O' was handled before checking that a line is
    // absent.
    ASSERT_TRUE(waitForLog("Failed connecting to internal server on"));
    EXPECT_EQ(logText().find("Cannot resolve"), std::string::npos);
}

TEST_F(KivoClient, ShortCommandLineIsRefusedAndConfigFileAloneWorks)
{
    writeFile(
        "config.txt", "-h 127.0.0.1 -p 80 -H 127.0.0.1 -P " + std::to_string(relay_.port()) + " -s ONLYFILE -l 2 -b 4");
    // Three words are too few for the command line. The client prints its usage on stderr, prints
    // no words on stdout, and still connects using the file alone.
    startClient({ "127.0.0.1", "80", "127.0.0.1" });
    UniqueFd control = acceptControl("ONLYFILE");
    ASSERT_TRUE(control);
    stopClient();
    EXPECT_EQ(readFile("stdout.txt"), "");
    EXPECT_NE(readFile("stderr.txt").find("usage: "), std::string::npos);
}

TEST_F(KivoClient, InvalidConfigFileEndsTheProcess)
{
    // One unknown option, and one option (-s) with no value.
    for (const char* line : { "-x 1", "-l 4 -s" }) {
        SCOPED_TRACE(line);
        writeFile("config.txt", line);
        startClient(words("SER1", 80));
        // The client ends by itself with exit code 0.
        ASSERT_TRUE(client_->waitFor(10000));
        EXPECT_EQ(client_->exitCode(), 0);
        EXPECT_NE(logText().find("\tInvalid argument in config file \n"), std::string::npos) << logText();
        // A zero timeout checks that no control connection was ever attempted.
        EXPECT_FALSE(relay_.accept(0));
    }
}

TEST_F(KivoClient, DataPairCarriesAnHttpExchangeByteForByte)
{
    const std::string request = "GET /axis-cgi/fetchReel.cgi?length=10&preOffset=5&token=t HTTP/1.1\r\n"
                                "Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
    // Content-Length matches the 70000 body bytes. These cycle through the values 0 to 250, so
    // zero bytes and high bytes must both pass through unchanged.
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n";
    for (int i = 0; i < 70000; ++i)
        answer += static_cast<char>(i % 251);
    OneShotServer server(answer);
    startClient(words("PAIRSER1", server.port()));
    UniqueFd control = acceptControl("PAIRSER1");
    ASSERT_TRUE(control);

    // 'D' names the data port and 'O' asks for a pair. The client connects to the internal server
    // and then to this port.
    ASSERT_TRUE(writeBytes(control.get(), relayMessage('D', std::to_string(dataListener_.port())) + relayMessage('O')));
    UniqueFd data = dataListener_.accept(10000);
    ASSERT_TRUE(data);
    // The data connection opens with the same identification message as the control connection.
    const auto hello = readMessage(data.get(), 10000);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->command, 'S');
    EXPECT_EQ(hello->code, 10);
    EXPECT_EQ(hello->payload, expectedIdentification("PAIRSER1"));

    ASSERT_TRUE(writeBytes(data.get(), request));
    std::string received;
    // The data connection reaching its end shows that the client closed it after the one-shot
    // server closed its side.
    EXPECT_TRUE(readToEnd(data.get(), received, 30000));
    EXPECT_TRUE(received == answer) << received.size() << " of " << answer.size() << " bytes";
    EXPECT_EQ(server.request(), request);

    // Waits for the pump to exit, so every log line checked below has already been written.
    ASSERT_TRUE(waitForLog("Data pump thread exited ..."));
    const std::string log = logText();
    const std::string port = std::to_string(dataListener_.port());
    EXPECT_NE(log.find("PAIRSER1: Connected to internal server on 127.0.0.1 " + std::to_string(server.port())),
        std::string::npos);
    EXPECT_NE(log.find("PAIRSER1: Connected to LL on data 127.0.0.1 " + port), std::string::npos);
    EXPECT_NE(log.find("PAIRSER1: Data and internal server connections paired"), std::string::npos);
    EXPECT_NE(log.find("\tConnection closed by peer \n"), std::string::npos);
    // No refusal went over the control connection.
    EXPECT_EQ(readBytes(control.get(), 1, 200), "");
}

TEST_F(KivoClient, RequestsThatCannotBePairedAreRefusedWithT)
{
    // closedPort() has no listener, so every connection to the internal server is refused.
    startClient(words("REFSER01", closedPort()));
    UniqueFd control = acceptControl("REFSER01");
    ASSERT_TRUE(control);
    // The three-byte refusal contains a zero byte, so the length constructor is needed. A plain
    // literal would stop at the zero byte.
    const std::string refusal("T\x0A\x00", 3);

    // "O" before any "D".
    ASSERT_TRUE(writeBytes(control.get(), relayMessage('O')));
    EXPECT_EQ(readBytes(control.get(), 3, 10000), refusal);
    EXPECT_TRUE(waitForLog("REFSER01: Do not have LL data port, tell LL to close down peer connection \n"));

    // The internal server refuses the connection; a long ping before it must
    // be read whole, or the "O" would be misread.
    ASSERT_TRUE(writeBytes(control.get(),
        relayMessage('P', std::string(200, 'p')) + relayMessage('D', std::to_string(dataListener_.port()))
            + relayMessage('O')));
    EXPECT_EQ(readBytes(control.get(), 3, 10000), refusal);
    EXPECT_TRUE(waitForLog("REFSER01: Failed connecting to internal server on 127.0.0.1 "));
    // No data connection was attempted. The client connects to the internal server first and gives
    // up when that fails.
    EXPECT_FALSE(dataListener_.accept(0));

    // The relay's data port refuses: the internal connection is dropped.
    Listener internal;
    stopClient();
    startClient(words("REFSER01", internal.port()));
    control = acceptControl("REFSER01");
    ASSERT_TRUE(control);
    // Now the internal server answers, but the data port does not.
    ASSERT_TRUE(writeBytes(control.get(), relayMessage('D', std::to_string(closedPort())) + relayMessage('O')));
    EXPECT_EQ(readBytes(control.get(), 3, 10000), refusal);
    EXPECT_TRUE(waitForLog("REFSER01: Failed connecting to LL on data, closing down internal server connection"));
    UniqueFd dropped = internal.accept(5000);
    ASSERT_TRUE(dropped);
    std::string rest;
    // Reaching the end shows that the client closed the internal connection it had already opened.
    EXPECT_TRUE(readToEnd(dropped.get(), rest, 5000));

    // Checked once at the end, so none of the messages above was misread as a command.
    EXPECT_EQ(logText().find("Unknown command received"), std::string::npos);
}

TEST_F(KivoClient, ADataConnectNobodyAnswersIsRefusedAfter10SecondsWhilePingsAndOtherRequestsGoOn)
{
    SilentListener silent;
    ASSERT_TRUE(silent.valid());
    Listener internal;
    startClient(words("SILENT01", internal.port()));
    Clock::time_point identified;
    UniqueFd control = acceptControl("SILENT01", &identified);
    ASSERT_TRUE(control);
    const std::string refusal("T\x0A\x00", 3);

    // The first request hangs in its connect to the relay's data port...
    const auto firstAt = Clock::now();
    ASSERT_TRUE(writeBytes(control.get(), relayMessage('D', std::to_string(silent.port())) + relayMessage('O')));
    // The pause makes sure the first request is already stuck in its connect before the second
    // request arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // ...while the next one, to a port that answers, is paired at once.
    ASSERT_TRUE(writeBytes(control.get(), relayMessage('D', std::to_string(dataListener_.port())) + relayMessage('O')));
    UniqueFd data = dataListener_.accept(5000);
    ASSERT_TRUE(data) << "a pending data connect held up the next request";
    const auto hello = readMessage(data.get(), 5000);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->command, 'S');

    // The hanging one gives up after 10 s and is refused.
    EXPECT_EQ(readBytes(control.get(), 3, 20000), refusal);
    // The 9 to 14 s range brackets the client's 10 s connect limit, with slack for a loaded
    // machine.
    const double refusedAfter = secondsSince(firstAt);
    EXPECT_GE(refusedAfter, 9.0);
    EXPECT_LE(refusedAfter, 14.0);
    EXPECT_TRUE(waitForLog("SILENT01: Failed connecting to LL on data, closing down internal server connection "
                           "127.0.0.1 "
        + std::to_string(silent.port())));

    // Another hanging request; the ping falls due while it waits.
    const auto untilSecondRequest = identified + std::chrono::seconds(14) - Clock::now();
    // Clamped to zero in case 14 s have already passed.
    std::this_thread::sleep_for(std::max(untilSecondRequest, Clock::duration::zero()));
    ASSERT_TRUE(writeBytes(control.get(), relayMessage('D', std::to_string(silent.port())) + relayMessage('O')));
    const auto ping = readMessage(control.get(), 12000);
    ASSERT_TRUE(ping) << "no ping while a data connect was pending";
    EXPECT_EQ(ping->command, 'P');
    const double pingAfter = secondsSince(identified);
    EXPECT_GE(pingAfter, 19.5);
    EXPECT_LE(pingAfter, 23.0);
    // Answering the ping keeps the control connection open, so the stop below is what ends the
    // client.
    ASSERT_TRUE(writeBytes(control.get(), relayMessage('P')));

    // The stop event still ends the client at once.
    const auto stopAt = Clock::now();
    stopEvent_->set();
    ASSERT_TRUE(client_->waitFor(5000));
    // The stop has to take effect even while a data connect is still pending.
    EXPECT_LE(secondsSince(stopAt), 1.5);
    EXPECT_EQ(client_->exitCode(), 0);
}

TEST_F(KivoClient, AControlConnectNobodyAnswersGivesUpAfter10SecondsAndTheStopEventEndsItMeanwhile)
{
    SilentListener silent;
    ASSERT_TRUE(silent.valid());
    // The silent listener takes the relay's place, so the control connect itself never completes.
    const std::vector<std::string> args
        = { "127.0.0.1", "80", "127.0.0.1", std::to_string(silent.port()), "SILENT02", "2", "8" };
    startClient(args);
    // About 1.5 s into that connect, well before its 10 s limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto stopAt = Clock::now();
    stopEvent_->set();
    ASSERT_TRUE(client_->waitFor(5000)) << "the stop event was not seen during the connect";
    EXPECT_LE(secondsSince(stopAt), 1.5);
    stopEvent_->reset();

    // The second run lets the connect time out and measures how long that takes.
    const auto startedAt = Clock::now();
    startClient(args);
    ASSERT_TRUE(waitForLog("SILENT02: Failed establishing control connection to LL on 127.0.0.1 ", 20000));
    const double failedAfter = secondsSince(startedAt);
    EXPECT_GE(failedAfter, 9.0);
    EXPECT_LE(failedAfter, 14.0);
}

TEST_F(KivoClient, ATrickledRelayMessageClosesTheControlConnection20SecondsAfterItsFirstByte)
{
    startClient(words("TRICKLE1", 80));
    UniqueFd control = acceptControl("TRICKLE1");
    ASSERT_TRUE(control);
    // A ping with a long payload, one byte a second: every piece is in time,
    // the message as a whole is not.
    std::atomic<bool> done = false;
    const auto firstByteAt = Clock::now();
    std::thread trickle([&] {
        // 120 payload bytes, plus the message's own bytes, sent one per second would take more
        // than two minutes, far beyond the 20 s limit.
        const std::string wire = relayMessage('P', std::string(120, 'p'));
        for (char byte : wire) {
            if (done || !writeBytes(control.get(), std::string(1, byte)))
                return;
            // Sleeps in 100 ms steps so the thread notices done quickly.
            for (int i = 0; i < 10 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // What the client sends meanwhile (a ping at about 21 s) is skipped.
    std::string rest;
    // readToEnd drains and ignores whatever the client sends until the connection closes or 30 s
    // pass.
    const bool closed = readToEnd(control.get(), rest, 30000);
    const double closedAfter = secondsSince(firstByteAt);
    done = true;
    trickle.join();
    ASSERT_TRUE(closed) << "the control connection stayed open";
    EXPECT_GE(closedAfter, 19.0);
    EXPECT_LE(closedAfter, 23.0);
    EXPECT_TRUE(waitForLog("TRICKLE1: Receiving from LL failed \n"));
}

TEST_F(KivoClient, UnknownCommandClosesAndTheClientReconnectsAfter20Seconds)
{
    startClient(words("UNKNOWN1", 80));
    UniqueFd control = acceptControl("UNKNOWN1");
    ASSERT_TRUE(control);
    // 'X' is a command the client does not know.
    ASSERT_TRUE(writeBytes(control.get(), relayMessage('X')));
    std::string rest;
    ASSERT_TRUE(readToEnd(control.get(), rest, 10000));
    // The 20 s reconnect wait is measured from the moment the close is seen.
    const auto closedAt = Clock::now();
    EXPECT_TRUE(waitForLog("UNKNOWN1: Unknown command received \n"));
    EXPECT_TRUE(waitForLog("\tClosing the control connection with LL \n"));
    UniqueFd again = acceptControl("UNKNOWN1", nullptr, 40000);
    ASSERT_TRUE(again);
    const double seconds = secondsSince(closedAt);
    EXPECT_GE(seconds, 19.0);
    EXPECT_LE(seconds, 24.0);
}

TEST_F(KivoClient, SilentRelaySeesAPingAfter21SecondsAndTheCloseAbout20SecondsLater)
{
    startClient(words("PINGSER1", 80));
    Clock::time_point identified;
    UniqueFd control = acceptControl("PINGSER1", &identified);
    ASSERT_TRUE(control);
    // The relay sends nothing, so the first message the client sends after identifying is its
    // ping.
    const auto ping = readMessage(control.get(), 30000);
    ASSERT_TRUE(ping);
    const double pingAfter = secondsSince(identified);
    EXPECT_EQ(ping->command, 'P');
    EXPECT_EQ(ping->code, 10);
    EXPECT_EQ(ping->payload, "");
    EXPECT_GE(pingAfter, 19.5);
    EXPECT_LE(pingAfter, 23.0);

    const auto pingAt = Clock::now();
    std::string rest;
    // The ping goes unanswered, and the client closes the connection about 20 s later without
    // sending any more bytes.
    ASSERT_TRUE(readToEnd(control.get(), rest, 30000));
    EXPECT_EQ(rest, "");
    const double closeAfter = secondsSince(pingAt);
    EXPECT_GE(closeAfter, 19.0);
    EXPECT_LE(closeAfter, 23.5);
    EXPECT_TRUE(waitForLog("PINGSER1: Ping time elapsed, closing the control connection \n"));
}

TEST_F(KivoClient, StopEventEndsTheClientWithinAboutASecond)
{
    // Connected: seen by the receive loop.
    startClient(words("STOPSER1", 80));
    UniqueFd control = acceptControl("STOPSER1");
    ASSERT_TRUE(control);
    auto start = Clock::now();
    stopEvent_->set();
    ASSERT_TRUE(client_->waitFor(5000));
    EXPECT_LE(secondsSince(start), 2.0);
    EXPECT_EQ(client_->exitCode(), 0);
    stopEvent_->reset();

    // Waiting between connection attempts: ends at once.
    startClient({ "127.0.0.1", "80", "127.0.0.1", std::to_string(closedPort()), "STOPSER2", "1", "1" });
    // Once this line appears, the client is waiting for its next attempt.
    ASSERT_TRUE(waitForLog("STOPSER2: Failed establishing control connection to LL on 127.0.0.1 "));
    start = Clock::now();
    stopEvent_->set();
    ASSERT_TRUE(client_->waitFor(5000));
    EXPECT_LE(secondsSince(start), 1.0);
}

// Reads from a pipe (recv takes sockets only) until a newline, when
// `untilNewline`, or else until the pipe ends. False when `timeoutMs` passed
// first.
bool readPipe(int fd, std::string& out, bool untilNewline, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry { fd, POLLIN, 0 };
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1)
            return false;
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n <= 0)
            return !untilNewline;
        out += byte;
        if (untilNewline && byte == '\n')
            return true;
    }
}

// The next line of the state pipe; empty when none came whole in time.
std::string readStateLine(int fd, int timeoutMs)
{
    // The partial text is thrown away, so a line cut short by the end of the pipe or by the
    // deadline comes back empty.
    std::string line;
    return readPipe(fd, line, true, timeoutMs) ? line : std::string();
}

// Started by the supervisor, the client says on its pipe when the control
// connection is up (identified) and when it closes, once per change; the
// pipe ends with the client.
TEST_F(KivoClient, ReportsEachChangeOfItsControlConnectionOnTheStatePipe)
{
    // The variable names descriptor 3, the number at which the comment above startClientWithPipe
    // says the pipe's write end arrives.
    UniqueFd state = startClientWithPipe(words("STATE001", 80), { "SENTREL_TUNNEL_STATE_FD=3" });
    UniqueFd control = acceptControl("STATE001");
    ASSERT_TRUE(control);
    EXPECT_EQ(readStateLine(state.get(), 10000), "connected\n");

    // The relay closes the control connection; the client reconnects 20 s later.
    control.reset();
    EXPECT_EQ(readStateLine(state.get(), 10000), "disconnected\n");
    control = acceptControl("STATE001", nullptr, 40000);
    ASSERT_TRUE(control);
    EXPECT_EQ(readStateLine(state.get(), 10000), "connected\n");

    // Stopping the client writes a last disconnected line. The client's exit then closes the only
    // writer, so the pipe reaches its end.
    stopClient();
    std::string rest;
    EXPECT_TRUE(readPipe(state.get(), rest, false, 5000)) << "the pipe outlived the client";
    EXPECT_EQ(rest, "disconnected\n");
}

// Started by hand (or with a variable that names no descriptor), the client
// leaves descriptor 3 alone and works as ever.
TEST_F(KivoClient, WithoutAUsableStateVariableNothingIsWrittenOnDescriptor3)
{
    ::unsetenv("SENTREL_TUNNEL_STATE_FD");
    // Each case names the environment to give the client and a label for the trace.
    struct Case {
        const char* what;
        std::vector<std::string> environment;
    };
    const Case kCases[] = {
        { "no variable", {} },
        { "empty variable", { "SENTREL_TUNNEL_STATE_FD=" } },
        { "not a number", { "SENTREL_TUNNEL_STATE_FD=three" } },
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh pipe and a fresh client.
        UniqueFd state = startClientWithPipe(words("NOSTATE1", 80), c.environment);
        UniqueFd control = acceptControl("NOSTATE1");
        ASSERT_TRUE(control);
        EXPECT_TRUE(waitForLog("NOSTATE1: Control connection to LL established on"));
        // A disconnection here would produce a state line if the client were writing to descriptor
        // 3.
        control.reset();
        EXPECT_TRUE(waitForLog("\tClosing the control connection with LL \n"));
        stopClient();
        EXPECT_EQ(client_->exitCode(), 0);
        std::string written;
        EXPECT_TRUE(readPipe(state.get(), written, false, 5000)) << "the pipe outlived the client";
        // Reading to the end shows the pipe closed when the client exited, with nothing written to
        // it.
        EXPECT_EQ(written, "");
    }
}

} // namespace
} // namespace tunnel
