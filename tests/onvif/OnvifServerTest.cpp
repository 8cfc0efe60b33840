// The ONVIF service over loopback with raw SOAP 1.2: authentication, the
// answers that carry our address, faults, and the limits that keep a
// client on the network from holding the program.

#include "onvif/OnvifServer.h"
#include "cipher/Base64.h"
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Returns an empty UniqueFd when connect fails; exchange turns that into readable text for the
// assertion output.
platform::UniqueFd connectTo(const char* host, int port)
{
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &address.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

// Everything the server sends until it closes, at most `limit`.
std::string readAll(int fd, std::chrono::milliseconds limit = 5s)
{
    std::string out;
    // The deadline is fixed once, so each poll waits only for the time still left and the whole
    // read never passes limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p { fd, POLLIN, 0 };
        // Reading stops when time is up, when poll reports nothing in time or an error, and on
        // recv's 0 or error below. Whatever came before that is returned.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return out;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// Sends the whole request on a new connection and returns all that the server answered before it
// closed or readAll's 5 s ran out. "(no connection)" marks a failed connect. MSG_NOSIGNAL keeps a
// closed server from raising SIGPIPE.
std::string exchange(int port, const std::string& bytes, const char* host = "127.0.0.1")
{
    auto fd = connectTo(host, port);
    if (!fd)
        return "(no connection)";
    ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return readAll(fd.get());
}

// Formats a time as UTC in the form YYYY-MM-DDThh:mm:ssZ, with no fraction and no offset; this is
// the form a token's Created takes by default.
std::string isoTime(std::time_t when)
{
    std::tm parts {};
    ::gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Base64(SHA1(decoded nonce + created + password)), as clients compute it.
std::string passwordDigest(const std::string& nonceBase64, const std::string& created, const std::string& password)
{
    // The nonce enters the hash as its decoded bytes, not as its base64 text. The 20-byte SHA-1
    // result encodes to 28 base64 characters.
    const std::string input = cipher::base64Decode(nonceBase64) + created + password;
    unsigned char hash[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), hash);
    return cipher::base64Encode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

// One UsernameToken as a client writes it. created defaults to now, and nonce to one fixed value.
// The server refuses a token that repeats an earlier one (see "same token again"), so each case
// that must be accepted on a shared server gives its own nonce. plainText sends the password as it
// is, under the PasswordText type.
struct Token {
    std::string user;
    std::string password;
    std::string created = isoTime(std::time(nullptr));
    std::string nonce = "MTIzNDU2Nzg5MDEyMzQ1Ng==";
    bool plainText = false;
    std::string expires; // of a wsu:Timestamp beside the token, if not empty
};

std::string securityHeader(const Token& token)
{
    // Digest mode hashes the same nonce and created that are written into the header below, so the
    // server can recompute it from the header alone.
    const std::string password
        = token.plainText ? token.password : passwordDigest(token.nonce, token.created, token.password);
    // The wsu:Timestamp is added only when expires is set, and it carries the same created value
    // as the token.
    const std::string timestamp = token.expires.empty()
        ? std::string()
        : "<Timestamp xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
          "<Created>"
            + token.created + "</Created><Expires>" + token.expires + "</Expires></Timestamp>";
    // Security and its children use a default namespace rather than prefixes; the "other prefixes"
    // case below builds the prefixed form by hand.
    return "<s:Header><Security s:mustUnderstand=\"1\" "
           "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
        + timestamp + "<UsernameToken><Username>" + token.user
        + "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
        + (token.plainText ? "oasis-200401-wss-username-token-profile-1.0#PasswordText"
                           : "oasis-200401-wss-username-token-profile-1.0#PasswordDigest")
        + "\">" + password
        + "</Password><Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
          "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">"
        + token.nonce
        + "</Nonce><Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
          "oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
        + token.created + "</Created></UsernameToken></Security></s:Header>";
}

std::string soapRequest(const std::string& path, const std::string& body, const std::string& header = "")
{
    // The header goes between Envelope and Body. Content-Length is the envelope's byte count, so
    // the server reads exactly the body sent.
    const std::string envelope = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                 "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
        + header + "<s:Body>" + body + "</s:Body></s:Envelope>";
    return "POST " + path + " HTTP/1.1\r\nHost: camera\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
        + "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

const std::string kDeviceInformation = "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";

std::string statusLine(const std::string& answer)
{
    // Returns the text up to the first CRLF. With no CRLF, as in "(no connection)" or an empty
    // answer, the whole string comes back.
    return answer.substr(0, answer.find("\r\n"));
}

// Owns one server on its own thread: the constructor creates and starts it, and the destructor
// stops it and waits for the thread.
class Running {
public:
    explicit Running(onvif::CameraCredentials credentials = { "viewer", "s3cret" })
    {
        onvif::OnvifSettings settings;
        // Port 0 is set here; the tests always reach the server through port(), never through this
        // value.
        settings.port = 0;
        // The firmware, serial and ports set here are the values the answers are checked for:
        // 2.3.0 and RA0123 in the device information, 2134 and 62000 in the stream and snapshot
        // URIs.
        settings.firmwareVersion = "2.3.0";
        settings.serialNumber = "RA0123";
        settings.rtspPort = 2134;
        settings.httpPort = 62000;
        settings.credentials = [credentials] { return credentials; };
        // A single adapter, whose hardware and IPv4 addresses reappear in GetNetworkInterfaces as
        // 02:00:00:00:00:01 and 192.0.2.7.
        settings.adapters = [] {
            return std::vector<platform::NetworkAdapter> { { "eth0", { 2, 0, 0, 0, 0, 1 }, "192.0.2.7", "" } };
        };
        auto created = onvif::OnvifServer::create(std::move(settings));
        // A failed create becomes a runtime_error, so a test fails in this constructor instead of
        // going on with an empty server.
        if (!created.ok())
            throw std::runtime_error(created.error());
        server = std::move(created.value());
        thread = std::thread([this] { server->run(); });
    }
    ~Running()
    {
        // stop must come before join, since join waits for run to return on the server thread.
        server->stop();
        thread.join();
    }
    int port() const { return server->port(); }

    std::unique_ptr<onvif::OnvifServer> server;
    std::thread thread;
};

TEST(OnvifServer, AuthenticatesWithPasswordDigest)
{
    Running running;
    const std::string hourAgo = isoTime(std::time(nullptr) - 3600);
    Token right;
    right.user = "viewer";
    right.password = "s3cret";
    Token replayedNonce = right;
    replayedNonce.nonce = "cmVwbGF5ZWRub25jZTEyMw==";
    struct Case {
        const char* name;
        std::string header;
        bool accepted;
    };
    // The cases run in order against one server, and the order matters. "same token again" repeats
    // the first case's nonce and created, so it must follow it. "other nonce" changes only the
    // nonce and is accepted. Every other case carries its own nonce, so only the flaw it tests can
    // cause a refusal.
    const Case cases[] = {
        { "right digest", securityHeader(right), true },
        { "same token again", securityHeader(right), false },
        { "wrong password",
            securityHeader({ "viewer", "guess", isoTime(std::time(nullptr)), "AAAAAAAAAAAAAAAAAAAAAA==", false, "" }),
            false },
        { "wrong user",
            securityHeader({ "admin", "s3cret", isoTime(std::time(nullptr)), "AQAAAAAAAAAAAAAAAAAAAA==", false, "" }),
            false },
        { "stale created", securityHeader({ "viewer", "s3cret", hourAgo, "AgAAAAAAAAAAAAAAAAAAAA==", false, "" }),
            false },
        { "plain text", securityHeader({ "viewer", "s3cret", isoTime(std::time(nullptr)), "AwAA", true, "" }), false },
        { "no token", "", false },
        { "other nonce", securityHeader(replayedNonce), true },
        { "expired timestamp",
            securityHeader({ "viewer", "s3cret", isoTime(std::time(nullptr)), "BwAAAAAAAAAAAAAAAAAAAA==", false,
                isoTime(std::time(nullptr) - 3600) }),
            false },
        { "timestamp in force",
            securityHeader({ "viewer", "s3cret", isoTime(std::time(nullptr)), "CAAAAAAAAAAAAAAAAAAAAA==", false,
                isoTime(std::time(nullptr) + 60) }),
            true },
    };
    for (const auto& c : cases) {
        const std::string answer
            = exchange(running.port(), soapRequest("/onvif/device_service", kDeviceInformation, c.header));
        if (c.accepted) {
            EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << c.name << "\n" << answer;
            EXPECT_NE(answer.find("<tds:SerialNumber>RA0123</tds:SerialNumber>"), std::string::npos) << c.name;
            EXPECT_NE(answer.find("<tds:FirmwareVersion>2.3.0</tds:FirmwareVersion>"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request") << c.name << "\n" << answer;
            EXPECT_NE(answer.find("ter:NotAuthorized"), std::string::npos) << c.name << "\n" << answer;
            EXPECT_EQ(answer.find("SerialNumber"), std::string::npos) << c.name;
        }
    }
}

TEST(OnvifServer, AsksNothingWithoutStoredCredentialsAndClockIsOpen)
{
    // With empty stored credentials, a request carrying no token at all is answered.
    Running open({ "", "" });
    const std::string answer = exchange(open.port(), soapRequest("/onvif/device_service", kDeviceInformation));
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
    EXPECT_NE(answer.find("<tds:Manufacturer>"), std::string::npos) << answer;

    // Default credentials are set here, yet GetSystemDateAndTime is answered without any token.
    Running guarded;
    const std::string clock = exchange(guarded.port(),
        soapRequest(
            "/onvif/device_service", "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"));
    EXPECT_EQ(statusLine(clock), "HTTP/1.1 200 OK") << clock;
    EXPECT_NE(clock.find("<tt:UTCDateTime><tt:Time><tt:Hour>"), std::string::npos) << clock;
}

TEST(OnvifServer, AddressesCarryTheAddressTheClientReached)
{
    Running running({ "", "" });
    const std::string streamUri = "<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><StreamSetup>"
                                  "<Stream xmlns=\"http://www.onvif.org/ver10/schema\">RTP-Unicast</Stream>"
                                  "<Transport xmlns=\"http://www.onvif.org/ver10/schema\"><Protocol>RTSP</Protocol>"
                                  "</Transport></StreamSetup><ProfileToken>Profile_1</ProfileToken></GetStreamUri>";
    const std::string snapshotUri = "<GetSnapshotUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\">"
                                    "<ProfileToken>Profile_1</ProfileToken></GetSnapshotUri>";
    const std::string capabilities = "<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\">"
                                     "<Category>All</Category></GetCapabilities>";
    for (const char* host : { "127.0.0.1", "127.0.0.2" }) {
        const std::string h(host);
        const std::string stream = exchange(running.port(), soapRequest("/onvif/media_service", streamUri), host);
        EXPECT_NE(stream.find("<tt:Uri>rtsp://" + h + ":2134/</tt:Uri>"), std::string::npos) << stream;
        const std::string snapshot = exchange(running.port(), soapRequest("/onvif/media_service", snapshotUri), host);
        EXPECT_NE(snapshot.find("<tt:Uri>http://" + h + ":62000/axis-cgi/jpg/image.cgi</tt:Uri>"), std::string::npos)
            << snapshot;
        const std::string caps = exchange(running.port(), soapRequest("/onvif/device_service", capabilities), host);
        // The capabilities' XAddr carries the ONVIF server's own port, unlike the stream and
        // snapshot URIs, which carry the configured 2134 and 62000.
        EXPECT_NE(caps.find("<tt:XAddr>http://" + h + ":" + std::to_string(running.port()) + "/onvif/media_service"),
            std::string::npos)
            << caps;
    }
    const std::string profiles = exchange(running.port(),
        soapRequest("/onvif/media_service", "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>"));
    EXPECT_NE(profiles.find("<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>320</tt:Width>"
                            "<tt:Height>240</tt:Height>"),
        std::string::npos)
        << profiles;
    EXPECT_NE(profiles.find("<tt:FrameRateLimit>10</tt:FrameRateLimit>"), std::string::npos) << profiles;
}

TEST(OnvifServer, AnswersEveryReadOperation)
{
    Running running({ "", "" });
    const std::string port = std::to_string(running.port());
    const std::string device = "xmlns=\"http://www.onvif.org/ver10/device/wsdl\"";
    const std::string media = "xmlns=\"http://www.onvif.org/ver10/media/wsdl\"";
    struct Case {
        std::string path;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        { "/onvif/device_service",
            "<GetServices " + device + "><IncludeCapability>false</IncludeCapability></GetServices>",
            "<tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace><tds:XAddr>http://127.0.0.1:" + port
                + "/onvif/media_service</tds:XAddr>" },
        // Asked for, each service's own capabilities come with it: a
        // recorder learns there the token kind and the transports.
        { "/onvif/device_service",
            "<GetServices " + device + "><IncludeCapability>true</IncludeCapability></GetServices>",
            "/onvif/device_service</tds:XAddr><tds:Capabilities><tds:Capabilities><tds:Network IPFilter=\"false\"" },
        { "/onvif/device_service",
            "<GetServices " + device + "><IncludeCapability>true</IncludeCapability></GetServices>",
            "/onvif/media_service</tds:XAddr><tds:Capabilities><trt:Capabilities SnapshotUri=\"true\"" },
        { "/onvif/device_service", "<GetServiceCapabilities " + device + "/>",
            "<tds:Security UsernameToken=\"true\" HttpDigest=\"false\"" },
        { "/onvif/media_service", "<GetServiceCapabilities " + media + "/>",
            "<trt:ProfileCapabilities MaximumNumberOfProfiles=\"1\"></trt:ProfileCapabilities>"
            "<trt:StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"true\" RTP_RTSP_TCP=\"true\"" },
        { "/onvif/device_service", "<GetScopes " + device + "/>",
            "<tt:ScopeItem>onvif://www.onvif.org/Profile/Streaming</tt:ScopeItem>" },
        { "/onvif/device_service", "<GetNetworkInterfaces " + device + "/>",
            "<tt:HwAddress>02:00:00:00:00:01</tt:HwAddress></tt:Info>" },
        { "/onvif/device_service", "<GetNetworkInterfaces " + device + "/>", "<tt:Address>192.0.2.7</tt:Address>" },
        { "/onvif/media_service", "<GetVideoSources " + media + "/>",
            "<trt:VideoSources token=\"VideoSource_1\"><tt:Framerate>10</tt:Framerate>" },
        { "/onvif/media_service", "<GetVideoSourceConfigurations " + media + "/>",
            "<tt:SourceToken>VideoSource_1</tt:SourceToken>" },
        { "/onvif/media_service", "<GetVideoEncoderConfigurations " + media + "/>",
            "<tt:BitrateLimit>150</tt:BitrateLimit>" },
        { "/onvif/media_service", "<GetProfile " + media + "><ProfileToken>Profile_1</ProfileToken></GetProfile>",
            "<trt:Profile token=\"Profile_1\"" },
    };
    for (const auto& c : cases) {
        const std::string answer = exchange(running.port(), soapRequest(c.path, c.body));
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << c.body << "\n" << answer;
        EXPECT_NE(answer.find(c.expected), std::string::npos) << c.body << "\n" << answer;
    }
    const std::string plain = exchange(running.port(),
        soapRequest("/onvif/device_service",
            "<GetServices " + device + "><IncludeCapability>false</IncludeCapability></GetServices>"));
    EXPECT_EQ(plain.find("Capabilities"), std::string::npos) << "not asked for\n" << plain;
}

TEST(OnvifServer, AnswersOtherRequestsWithFaults)
{
    Running running({ "", "" });
    struct Case {
        const char* name;
        std::string request;
        const char* status;
        const char* text;
    };
    // A status is matched as a prefix, so "HTTP/1.1 415" accepts any reason phrase. An empty text
    // is always found, so only the status is checked in those cases. "too large" declares 70000
    // bytes but sends only a few, so its 413 must follow from Content-Length alone. "endless
    // header" never ends its line.
    const Case cases[] = {
        { "unknown operation",
            soapRequest("/onvif/device_service",
                "<SetHostname xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><Name>x</Name></SetHostname>"),
            "HTTP/1.1 500 Internal Server Error", "ter:ActionNotSupported" },
        { "unknown profile",
            soapRequest("/onvif/media_service",
                "<GetProfile xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><ProfileToken>x</ProfileToken>"
                "</GetProfile>"),
            "HTTP/1.1 400 Bad Request", "ter:NoProfile" },
        { "other path", soapRequest("/cgi-bin/x", kDeviceInformation), "HTTP/1.1 404 Not Found", "" },
        { "not XML", "POST /onvif/device_service HTTP/1.1\r\nContent-Length: 5\r\n\r\n<<<<<", "HTTP/1.1 415", "" },
        { "broken XML",
            "POST /onvif/device_service HTTP/1.1\r\nContent-Type: application/soap+xml\r\nContent-Length: "
            "5\r\n\r\n<<<<<",
            "HTTP/1.1 415", "" },
        { "other envelope",
            "POST /onvif/device_service HTTP/1.1\r\nContent-Type: application/soap+xml\r\nContent-Length: 47\r\n\r\n"
            "<a:Envelope xmlns:a=\"urn:x\"><a:Body/></a:Envelope>",
            "HTTP/1.1 415", "" },
        { "too large", "POST /onvif/device_service HTTP/1.1\r\nContent-Length: 70000\r\n\r\n<s:Envelope",
            "HTTP/1.1 413", "" },
        { "chunked", "POST /onvif/device_service HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<s:En\r\n",
            "HTTP/1.1 411", "" },
        { "endless header", "POST /onvif/device_service HTTP/1.1\r\nX: " + std::string(9000, 'x'), "HTTP/1.1 413", "" },
    };
    for (const auto& c : cases) {
        // Each case opens its own connection, so whatever one leaves unread cannot reach the next.
        const std::string answer = exchange(running.port(), c.request);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.name << "\n" << answer;
        EXPECT_NE(answer.find(c.text), std::string::npos) << c.name << "\n" << answer;
    }
    // Still serving.
    EXPECT_EQ(statusLine(exchange(running.port(), soapRequest("/onvif/device_service", kDeviceInformation))),
        "HTTP/1.1 200 OK");
}

TEST(OnvifServer, IdleClientsHoldNeitherTheOthersForeverNorTheStop)
{
    // Held in a unique_ptr so the server can be destroyed at a chosen point and the time of its
    // stop measured.
    auto running = std::make_unique<Running>(onvif::CameraCredentials { "", "" });
    // Silent clients take every connection thread.
    std::vector<platform::UniqueFd> idle;
    // kMaxConnections silent clients are opened. The 200 ms pause gives the server time to accept
    // them all before the extra one connects.
    for (int i = 0; i < onvif::kMaxConnections; ++i)
        idle.push_back(connectTo("127.0.0.1", running->port()));
    std::this_thread::sleep_for(200ms);
    // One more waits in the listen queue until a thread is free.
    auto waiting = connectTo("127.0.0.1", running->port());
    const std::string request = soapRequest("/onvif/device_service", kDeviceInformation);
    ::send(waiting.get(), request.data(), request.size(), MSG_NOSIGNAL);
    // Within 500 ms no answer comes, because a silent client holds every connection thread.
    EXPECT_EQ(readAll(waiting.get(), 500ms), "");
    // Closing one silent client frees its thread, which must then serve the queued request within
    // 5 s.
    idle.front().reset();
    idle.erase(idle.begin());
    EXPECT_EQ(statusLine(readAll(waiting.get(), 5s)), "HTTP/1.1 200 OK");

    // The stop does not wait for silent clients.
    const auto start = std::chrono::steady_clock::now();
    // Destroying Running runs stop and join while kMaxConnections - 1 silent clients are still
    // connected; the 1 s bound shows they do not delay it.
    running.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(OnvifServer, TakesTheTokenAsClientsWriteIt)
{
    // The digest of the WS-Security example: nonce, created, password.
    ASSERT_EQ(passwordDigest("LKcI3S/PgrHPNiW2alOIhk==", "2010-09-16T07:50:45Z", "userpassword"),
        "tuOSpGlFlIXsozq4HFNeeGeFLEI=");

    Running running;
    const std::time_t now = std::time(nullptr);
    const std::string plain = isoTime(now);
    std::tm parts {};
    ::gmtime_r(&now, &parts);
    // The UTC hour plus one, with a +01:00 offset, names the same instant: 14:05Z becomes
    // 15:05+01:00. At 23 UTC the hour wraps to 0 while the date stays, which would name a time a
    // day earlier, so that case is left out.
    parts.tm_hour = (parts.tm_hour + 1) % 24;
    char inOneHourZone[40];
    std::strftime(inOneHourZone, sizeof inOneHourZone, "%Y-%m-%dT%H:%M:%S+01:00", &parts);
    if (parts.tm_hour == 0) // the next day; the test keeps to one date
        inOneHourZone[0] = '\0';
    struct Case {
        const char* name;
        std::string created;
        std::string nonce;
        bool prefixed;
    };
    // All cases run on one server, so each has its own nonce. Each changes one thing from the
    // default form: prefixed elements, a fractional second, or a zone offset.
    const Case cases[] = {
        { "other prefixes", plain, "BAAAAAAAAAAAAAAAAAAAAA==", true },
        { "fraction of a second", plain.substr(0, plain.size() - 1) + ".123Z", "BQAAAAAAAAAAAAAAAAAAAA==", false },
        { "offset", inOneHourZone, "BgAAAAAAAAAAAAAAAAAAAA==", false },
    };
    for (const auto& c : cases) {
        // An empty created marks the offset case that was left out above.
        if (c.created.empty())
            continue;
        std::string header = securityHeader({ "viewer", "s3cret", c.created, c.nonce, false, "" });
        // The prefixed form binds w: and u: to the same namespaces and leaves out the Nonce
        // EncodingType. Its digest is computed from the same nonce and created that it carries.
        if (c.prefixed) {
            header = "<s:Header><w:Security s:mustUnderstand=\"1\" xmlns:w=\"http://docs.oasis-open.org/wss/2004/01/"
                     "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:u=\"http://docs.oasis-open.org/wss/2004/01/"
                     "oasis-200401-wss-wssecurity-utility-1.0.xsd\"><w:UsernameToken><w:Username>viewer</w:Username>"
                     "<w:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
                     "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">"
                + passwordDigest(c.nonce, c.created, "s3cret") + "</w:Password><w:Nonce>" + c.nonce
                + "</w:Nonce><u:Created>" + c.created + "</u:Created></w:UsernameToken></w:Security></s:Header>";
        }
        const std::string answer
            = exchange(running.port(), soapRequest("/onvif/device_service", kDeviceInformation, header));
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << c.name << "\n" << answer;
        // The token never comes back in the answer.
        EXPECT_EQ(answer.find("Security"), std::string::npos) << c.name << "\n" << answer;
    }
}

} // namespace
