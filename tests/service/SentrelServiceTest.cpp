// The facade against the fake service: the exact requests on the wire, the
// parsing of answers, and the neutral results of every kind of failure.

#include "service/SentrelService.h"

#include "tests/service/FakeSoapServer.h"
#include "tests/support/LoopbackPort.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>

namespace SentrelCoreService {
namespace {

using sentrel::testing::FakeSoapServer;
using sentrel::testing::soapFault;
using sentrel::testing::soapResponse;

// Prefix of every SOAPAction: the header must be this prefix plus the operation name, in double
// quotes, whatever endpoint the facade is connected to.
constexpr std::string_view kActionBase = "http://dev.sentrel.example/sentrelCore/trunk/sentrel-core/public/soap#";

// The exact body the facade must send, compared byte for byte. ns1 is bound to the endpoint it
// connected to, and a CRLF follows the closing envelope tag.
std::string envelope(const std::string& endpoint, std::string_view body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
           " xmlns:ns1=\""
        + endpoint
        + "\" xmlns:ns2=\"com.sentrelCore.soap\""
          " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
          "<SOAP-ENV:Body>"
        + std::string(body) + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
}

// intReturn(10) gives <return xsi:type="xsd:int">10</return>.
std::string intReturn(int value)
{
    return "<return xsi:type=\"xsd:int\">" + std::to_string(value) + "</return>";
}

// A port nobody listens on.
std::string unreachableEndpoint()
{
    return "http://127.0.0.1:" + std::to_string(sentrel::testing::unusedLoopbackPort()) + "/soap";
}

// Each test gets a fresh fake server and a facade connected to it; service is declared last, so it
// is destroyed before the server.
class ServiceWire : public ::testing::Test {
protected:
    // An assertion in SetUp aborts the test body when connect fails.
    void SetUp() override { ASSERT_TRUE(service.connect(server.endpoint())); }

    // Records a failure unless exactly one request arrived, yet still returns the last one, or an
    // empty request, so the test can go on.
    sentrel::testing::RecordedRequest onlyRequest()
    {
        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? sentrel::testing::RecordedRequest {} : requests.back();
    }

    FakeSoapServer server;
    CSentrelService service;
};

TEST_F(ServiceWire, AuthenticateRequestIsRpcEncodedWithFixedActionAndEndpointNamespace)
{
    server.answer(soapResponse("authenticate", intReturn(1)));
    // The password checks escaping: the expected body turns <, & and > into entities but leaves
    // the double quote as is.
    EXPECT_EQ(service.authenticate("bob", "p<&>\"w"), 1);

    const auto request = onlyRequest();
    EXPECT_EQ(request.requestLine(), "POST /soap HTTP/1.1");
    EXPECT_EQ(request.header("SOAPAction"), "\"" + std::string(kActionBase) + "authenticate\"");
    EXPECT_EQ(request.header("Content-Type"), "text/xml; charset=utf-8");
    // Content-Length must equal the exact byte count of the body.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.body,
        envelope(server.endpoint(),
            "<ns2:authenticate><user xsi:type=\"xsd:string\">bob</user>"
            "<pass xsi:type=\"xsd:string\">p&lt;&amp;&gt;\"w</pass></ns2:authenticate>"));
}

// All thirteen fields go in a fixed order; unset ones are sent as empty self-closing elements that
// keep their xsi:type.
TEST_F(ServiceWire, AddCameraSendsAllThirteenFieldsInOrderEmptyOnesToo)
{
    server.answer(soapResponse("addCamera", intReturn(10)));
    CameraRecord camera;
    camera.type = "ORVI";
    camera.serial = "00AABBCCDDEE";
    camera.name = "ORVI";
    camera.description = "2.3.0";
    camera.lanIp = "192.168.1.20";
    camera.username = "abcdef";
    camera.password = "123456";
    EXPECT_EQ(service.addCamera(camera), 10);

    const auto request = onlyRequest();
    EXPECT_EQ(request.header("SOAPAction"), "\"" + std::string(kActionBase) + "addCamera\"");
    EXPECT_EQ(request.body,
        envelope(server.endpoint(),
            "<ns2:addCamera><newCamera xsi:type=\"ns1:Sentrel_Soap_ComplexType_Camera\">"
            "<_location_id xsi:type=\"xsd:string\"/>"
            "<_uuid xsi:type=\"xsd:string\"/>"
            "<_type xsi:type=\"xsd:string\">ORVI</_type>"
            "<_serial xsi:type=\"xsd:string\">00AABBCCDDEE</_serial>"
            "<_name xsi:type=\"xsd:string\">ORVI</_name>"
            "<_description xsi:type=\"xsd:string\">2.3.0</_description>"
            "<_visibility xsi:type=\"xsd:string\"/>"
            "<_lan_ip xsi:type=\"xsd:string\">192.168.1.20</_lan_ip>"
            "<_lan_port xsi:type=\"xsd:string\"/>"
            "<_wan_ip xsi:type=\"xsd:string\"/>"
            "<_wan_port xsi:type=\"xsd:string\"/>"
            "<_username xsi:type=\"xsd:string\">abcdef</_username>"
            "<_password xsi:type=\"xsd:string\">123456</_password>"
            "</newCamera></ns2:addCamera>"));
}

TEST_F(ServiceWire, OperationsWithoutParametersSendAnEmptyOperationElement)
{
    server.answer(soapResponse("getUserToken", "<return xsi:type=\"xsd:string\">tok-1</return>"));
    EXPECT_EQ(service.getUserToken(), "tok-1");
    server.answer(soapResponse("getLocationList",
        "<return xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"ns1:Sentrel_Soap_ComplexType_Location[0]\"/>"));
    // An empty array answer must give a non-null, empty list.
    EXPECT_TRUE(service.getLocationList()->empty());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, envelope(server.endpoint(), "<ns2:getUserToken></ns2:getUserToken>"));
    EXPECT_EQ(requests[1].body, envelope(server.endpoint(), "<ns2:getLocationList></ns2:getLocationList>"));
    EXPECT_EQ(requests[1].header("SOAPAction"), "\"" + std::string(kActionBase) + "getLocationList\"");
}

TEST_F(ServiceWire, GetCameraListSendsItsParameterAndParsesEveryItemField)
{
    const std::string item
        = "<item xsi:type=\"ns1:Sentrel_Soap_ComplexType_Camera\">"
          "<_location_id xsi:type=\"xsd:string\">L%</_location_id><_uuid xsi:type=\"xsd:string\">U%</_uuid>"
          "<_type xsi:type=\"xsd:string\">ORVI</_type><_serial xsi:type=\"xsd:string\">S%</_serial>"
          "<_name xsi:type=\"xsd:string\">N%</_name><_description xsi:type=\"xsd:string\">D%</_description>"
          "<_visibility xsi:type=\"xsd:string\">V%</_visibility><_lan_ip xsi:type=\"xsd:string\">10.0.0.%</_lan_ip>"
          "<_lan_port xsi:type=\"xsd:string\">62000</_lan_port><_wan_ip xsi:type=\"xsd:string\">W%</_wan_ip>"
          "<_wan_port xsi:type=\"xsd:string\">6200%</_wan_port><_username xsi:type=\"xsd:string\">u%</_username>"
          "<_password xsi:type=\"xsd:string\">p%</_password></item>";
    auto numbered = [&](char n) {
        std::string text = item;
        for (auto pos = text.find('%'); pos != std::string::npos; pos = text.find('%'))
            text[pos] = n;
        return text;
    };
    // Passing server.endpoint() as the types namespace makes ns1 in the answer match the ns1 the
    // facade sends.
    server.answer(soapResponse("getCameraList",
        "<return xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"ns1:Sentrel_Soap_ComplexType_Camera[2]\">"
            + numbered('1') + numbered('2') + "</return>",
        server.endpoint()));

    const auto cameras = service.getCameraList("LOC-7");
    ASSERT_EQ(cameras->size(), 2u);
    const CameraRecord second { "L2", "U2", "ORVI", "S2", "N2", "D2", "V2", "10.0.0.2", "62000", "W2", "62002", "u2",
        "p2" };
    EXPECT_EQ(cameras->at(1), second);
    EXPECT_EQ(cameras->at(0).serial, "S1");
    // A successful call leaves lastError empty.
    EXPECT_EQ(service.lastError(), "");

    const auto request = onlyRequest();
    EXPECT_EQ(request.header("SOAPAction"), "\"" + std::string(kActionBase) + "getCameraList\"");
    EXPECT_EQ(request.body,
        envelope(server.endpoint(),
            "<ns2:getCameraList><locationID xsi:type=\"xsd:string\">LOC-7</locationID>"
            "</ns2:getCameraList>"));
}

TEST_F(ServiceWire, ParsesLocationsAndWirelessProfiles)
{
    // This answer puts arrayType before xsi:type, and the empty _status must parse as "".
    server.answer(soapResponse("getLocationList",
        "<return SOAP-ENC:arrayType=\"ns1:Sentrel_Soap_ComplexType_Location[2]\" xsi:type=\"SOAP-ENC:Array\">"
        "<item xsi:type=\"ns1:Sentrel_Soap_ComplexType_Location\"><_name xsi:type=\"xsd:string\">Home</_name>"
        "<_status xsi:type=\"xsd:string\">active</_status></item>"
        "<item xsi:type=\"ns1:Sentrel_Soap_ComplexType_Location\"><_name xsi:type=\"xsd:string\">Shop</_name>"
        "<_status xsi:type=\"xsd:string\"></_status></item></return>",
        server.endpoint()));
    const auto locations = service.getLocationList();
    ASSERT_EQ(locations->size(), 2u);
    EXPECT_EQ(locations->at(0), (LocationRecord { "Home", "active", "" }));
    EXPECT_EQ(locations->at(1), (LocationRecord { "Shop", "", "" }));

    // These item fields carry no xsi:type attributes, and they must parse all the same.
    server.answer(soapResponse("getWirelessProfiles",
        "<return SOAP-ENC:arrayType=\"ns1:Sentrel_Soap_ComplexType_WirelessProfile[1]\" xsi:type=\"SOAP-ENC:Array\">"
        "<item xsi:type=\"ns1:Sentrel_Soap_ComplexType_WirelessProfile\">"
        "<_profile_id>1</_profile_id><_camera_id>C</_camera_id><_name>n</_name><_ssid>net</_ssid>"
        "<_network_type>t</_network_type><_security>wpa</_security><_key_type>k</_key_type>"
        "<_key_length>64</_key_length><_auth_type>a</_auth_type><_active_key>0</_active_key>"
        "<_w_key>w</_w_key><_passphrase>pp</_passphrase><_pre_shared>ps</_pre_shared></item></return>",
        server.endpoint()));
    const auto profiles = service.getWirelessProfiles("C");
    ASSERT_EQ(profiles->size(), 1u);
    EXPECT_EQ(profiles->at(0),
        (WirelessProfileRecord { "1", "C", "n", "net", "t", "wpa", "k", "64", "a", "0", "w", "pp", "ps" }));
}

// Every operation: its fixed SOAP action (whatever the endpoint) and its
// request element.
TEST_F(ServiceWire, EveryOperationCarriesItsFixedActionAndElement)
{
    struct Case {
        std::string_view name;
        std::function<void(CSentrelService&)> call;
    };
    // No answers are queued, so each call gets the fake's 500 fault; only the recorded requests
    // are checked. registerService sends the element "register".
    const Case cases[] = {
        { "authenticate", [](auto& s) { s.authenticate("u", "p"); } },
        { "register", [](auto& s) { s.registerService({}); } },
        { "getLocationList", [](auto& s) { s.getLocationList(); } },
        { "addLocation", [](auto& s) { s.addLocation({}); } },
        { "addCamera", [](auto& s) { s.addCamera({}); } },
        { "removeCamera", [](auto& s) { s.removeCamera("c"); } },
        { "getCameraList", [](auto& s) { s.getCameraList("l"); } },
        { "updateRecordingStatus", [](auto& s) { s.updateRecordingStatus("c", "s", "d"); } },
        { "processEvent", [](auto& s) { s.processEvent({}); } },
        { "processAlert", [](auto& s) { s.processAlert({}); } },
        { "verifyCamera", [](auto& s) { s.verifyCamera("c"); } },
        { "addWirelessProfile", [](auto& s) { s.addWirelessProfile({}); } },
        { "getWirelessProfiles", [](auto& s) { s.getWirelessProfiles("c"); } },
        { "addCameraLogEntry", [](auto& s) { s.addCameraLogEntry({}); } },
        { "updateCamNetInfo", [](auto& s) { s.updateCamNetInfo("c", "n"); } },
        { "cameraExistsById", [](auto& s) { s.cameraExistsById("i"); } },
        { "registerUser", [](auto& s) { s.registerUser("t", {}); } },
        { "updateUser", [](auto& s) { s.updateUser({}); } },
        { "setUserPackage", [](auto& s) { s.setUserPackage("e", "p"); } },
        { "checkEmail", [](auto& s) { s.checkEmail("t", "e"); } },
        { "checkUserCredentials", [](auto& s) { s.checkUserCredentials("u", "p"); } },
        { "getUserToken", [](auto& s) { s.getUserToken(); } },
    };
    for (const auto& c : cases)
        c.call(service);

    const auto requests = server.requests();
    // One request per call, in call order, since the fake serves one connection at a time.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name(cases[i].name);
        // The streamed name shows which operation failed.
        EXPECT_EQ(requests[i].header("SOAPAction"), "\"" + std::string(kActionBase) + name + "\"") << name;
        EXPECT_NE(requests[i].body.find("<SOAP-ENV:Body><ns2:" + name + ">"), std::string::npos) << name;
        EXPECT_NE(requests[i].body.find("</ns2:" + name + "></SOAP-ENV:Body>"), std::string::npos) << name;
    }
}

TEST_F(ServiceWire, RecordParametersUseTheirTypeAndUnderscoredFields)
{
    server.answer(soapResponse("registerUser", intReturn(3)));
    EXPECT_EQ(service.registerUser("T", UserRecord { "Ann", "Lee", "a@x.example", "pw" }), 3);
    // The facade's parameter, then the record typed as its complex type with underscored field
    // names, in order; on failure the whole body is printed.
    EXPECT_NE(onlyRequest().body.find("<ns2:registerUser><token xsi:type=\"xsd:string\">T</token>"
                                      "<user xsi:type=\"ns1:Sentrel_Soap_ComplexType_User\">"
                                      "<_firstname xsi:type=\"xsd:string\">Ann</_firstname>"
                                      "<_lastname xsi:type=\"xsd:string\">Lee</_lastname>"
                                      "<_email xsi:type=\"xsd:string\">a@x.example</_email>"
                                      "<_password xsi:type=\"xsd:string\">pw</_password></user></ns2:registerUser>"),
        std::string::npos)
        << onlyRequest().body;
}

// Faults, HTTP errors, malformed and oversized answers: neutral results,
// and the next call works again.
TEST_F(ServiceWire, FailedCallsGiveNeutralResults)
{
    struct Case {
        std::string_view what;
        std::function<void(FakeSoapServer&)> answer;
    };
    // Each case is queued once per call below, since every call uses up one answer.
    const Case cases[] = {
        { "fault with HTTP 500", [](auto& s) { s.answer(soapFault("SOAP-ENV:Server", "denied"), 500); } },
        { "fault with HTTP 200", [](auto& s) { s.answer(soapFault("SOAP-ENV:Client", "bad")); } },
        { "HTTP 404", [](auto& s) { s.answer("not here", 404); } },
        { "not XML", [](auto& s) { s.answer("hello world"); } },
        { "cut off",
            [](auto& s) {
                // Content-Length promises 500 bytes, but fewer arrive before the connection
                // closes.
                s.answerRaw("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<?xml version=\"1.0\"?><SOAP-ENV:Env");
            } },
        // A negative length once had the runtime ask for an allocation of
        // nearly 2^64 bytes.
        { "negative length",
            [](auto& s) {
                s.answerRaw("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: -44\r\n\r\n"
                            "<h1>404 Not Found</h1>");
            } },
        { "length past any answer",
            [](auto& s) {
                // A length beyond the 64-bit range.
                s.answerRaw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n<?xml version=\"1.0\"?>");
            } },
        { "huge",
            [](auto& s) {
                // 9 MiB of filler: even a well-formed answer this large must fail.
                const std::string filler(9u << 20, 'x');
                s.answer(
                    soapResponse("authenticate", "<return xsi:type=\"xsd:int\">5</return><pad>" + filler + "</pad>"));
            } },
    };
    for (const auto& c : cases) {
        c.answer(server);
        // Each failure must give the neutral result for its return type: 0, "", or an empty list.
        EXPECT_EQ(service.authenticate("u", "p"), 0) << c.what;
        EXPECT_NE(service.lastError(), "") << c.what;
        c.answer(server);
        EXPECT_EQ(service.getUserToken(), "") << c.what;
        c.answer(server);
        EXPECT_TRUE(service.getCameraList("x")->empty()) << c.what;
        c.answer(server);
        EXPECT_EQ(service.addCamera({}), 0) << c.what;
    }
    // After all the failures, a good answer works again and clears lastError.
    server.answer(soapResponse("authenticate", intReturn(4)));
    EXPECT_EQ(service.authenticate("u", "p"), 4);
    EXPECT_EQ(service.lastError(), "");
}

TEST_F(ServiceWire, ANonNumericIntegerAnswerIsAFailedCall)
{
    // "12abc" must not be read as 12.
    server.answer(soapResponse("authenticate", "<return xsi:type=\"xsd:int\">12abc</return>"));
    EXPECT_EQ(service.authenticate("u", "p"), 0);
}

TEST(ServiceNeutral, UnconnectedFacadeAnswersNeutrallyWithoutNetwork)
{
    CSentrelService service;
    EXPECT_FALSE(service.isConnected());
    // An unconnected facade returns -1 from authenticate, while its other integer calls return 0
    // and its list calls return non-null empty lists.
    EXPECT_EQ(service.authenticate("u", "p"), -1);
    EXPECT_EQ(service.addCamera({}), 0);
    EXPECT_EQ(service.checkUserCredentials("u", "p"), 0);
    EXPECT_EQ(service.getUserToken(), "");
    const auto cameras = service.getCameraList("l");
    ASSERT_NE(cameras, nullptr);
    EXPECT_TRUE(cameras->empty());
    ASSERT_NE(service.getLocationList(), nullptr);
    ASSERT_NE(service.getWirelessProfiles("c"), nullptr);
}

TEST(ServiceNeutral, UnreachableServiceGivesZeroEmptyTextAndEmptyLists)
{
    CSentrelService service;
    // connect succeeds for an endpoint nobody listens on; the failure only shows at the call.
    ASSERT_TRUE(service.connect(unreachableEndpoint()));
    EXPECT_EQ(service.authenticate("u", "p"), 0);
    EXPECT_NE(service.lastError(), "");
    EXPECT_EQ(service.getUserToken(), "");
    EXPECT_EQ(service.addCamera({}), 0);
    EXPECT_TRUE(service.getLocationList()->empty());
}

TEST(ServiceNeutral, UnresolvableHostGivesZero)
{
    CSentrelService service;
    // The .invalid name never resolves; the 5 s timeout bounds the call.
    ASSERT_TRUE(service.connect("http://no-such-host.invalid/soap", std::chrono::seconds(5)));
    EXPECT_EQ(service.authenticate("u", "p"), 0);
}

TEST(ServiceNeutral, ServiceThatNeverAnswersEndsTheCallAfterTheTimeout)
{
    FakeSoapServer server;
    server.answerNever();
    CSentrelService service;
    // A 1 s timeout against a server that holds the connection; the call must last at least 900
    // ms, which leaves slack for the clock, and the request is still recorded.
    ASSERT_TRUE(service.connect(server.endpoint(), std::chrono::seconds(1)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service.authenticate("u", "p"), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ServiceNeutral, ReconnectingMovesTheEndpointAndItsNamespace)
{
    FakeSoapServer first;
    FakeSoapServer second;
    CSentrelService service;
    ASSERT_TRUE(service.connect(first.endpoint()));
    first.answer(soapResponse("verifyCamera", intReturn(1)));
    EXPECT_EQ(service.verifyCamera("c"), 1);
    // Reconnecting must move both the target server and the ns1 namespace to the new endpoint,
    // while the first server keeps just its one request.
    ASSERT_TRUE(service.connect(second.endpoint()));
    second.answer(soapResponse("verifyCamera", intReturn(2)));
    EXPECT_EQ(service.verifyCamera("c"), 2);
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_NE(second.requests()[0].body.find("xmlns:ns1=\"" + second.endpoint() + "\""), std::string::npos);
    EXPECT_EQ(first.requests().size(), 1u);
}

TEST(ServiceInstance, IsOneObjectUntilDestroyed)
{
    CSentrelService* first = CSentrelService::instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CSentrelService::instance(), first);
    EXPECT_FALSE(first->isConnected());
    // After destroyInstance, instance() must hand out a non-null object again; the final destroy
    // leaves none for later tests.
    CSentrelService::destroyInstance();
    CSentrelService* again = CSentrelService::instance();
    ASSERT_NE(again, nullptr);
    CSentrelService::destroyInstance();
}

TEST(ServiceLists, IgnoreNullElementsAndKeepOrder)
{
    CSentrelLocationList list;
    // A null element is dropped, so size counts only the two records, which keep their insertion
    // order.
    list.add(nullptr);
    list.add(std::make_unique<LocationRecord>(LocationRecord { "a", "1", "" }));
    list.add(std::make_unique<LocationRecord>(LocationRecord { "b", "2", "" }));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.at(0).name, "a");
    EXPECT_EQ(list.at(1).name, "b");
}

} // namespace
} // namespace SentrelCoreService
