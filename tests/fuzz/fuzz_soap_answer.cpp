// The service's answers: the input is what the service sends back (HTTP
// status and headers, then the SOAP envelope), fed through the runtime's
// receive callback to each kind of answer the program reads: an integer
// (authenticate, addCamera), a text (getUserToken), the three arrays and
// faults. The request goes nowhere; no network is involved.

#include <cstdint>
#include <cstring>
#include <string_view>

#include <fcntl.h>

#include "service/SentrelService.h"
#include "stdsoap2.h"
#include "tests/fuzz/FuzzCheck.h"

// gSOAP's runtime copies an element's id onto itself (soap_id_enter is
// given soap->id as the id to keep), which the strncpy overlap check
// reports. The runtime is not ours to check; our code's accesses still are.
extern "C" const char* __asan_default_suppressions()
{
    return "interceptor_via_lib:libgsoap\n";
}

namespace {

// The answer being read; one call at a time.
struct Answer {
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
} answer;

// A real descriptor, so the runtime's own close has something to close.
SOAP_SOCKET openNothing(struct soap*, const char*, const char*, int)
{
    answer.at = 0;
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int sendNowhere(struct soap*, const char*, std::size_t)
{
    return SOAP_OK;
}

std::size_t receiveAnswer(struct soap*, char* buffer, std::size_t size)
{
    const std::size_t n = std::min(size, answer.size - answer.at);
    std::memcpy(buffer, answer.data + answer.at, n);
    answer.at += n;
    return n;
}

class AnsweredService : public SentrelCoreService::CSentrelService {
protected:
    void prepareRuntime(struct soap& runtime) override
    {
        runtime.fopen = &openNothing;
        runtime.fsend = &sendNowhere;
        runtime.frecv = &receiveAnswer;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static AnsweredService* service = [] {
        auto* s = new AnsweredService;
        FUZZ_CHECK(s->connect("http://service.example/soap"));
        return s;
    }();
    answer = Answer { reinterpret_cast<const char*>(data), size, 0 };

    const int authenticated = service->authenticate("user", "pass");
    FUZZ_CHECK(service->lastError().empty() || authenticated == 0);
    const int added = service->addCamera({});
    FUZZ_CHECK(service->lastError().empty() || added == 0);
    const std::string token = service->getUserToken();
    FUZZ_CHECK(service->lastError().empty() || token.empty());
    const auto cameras = service->getCameraList("LOC");
    FUZZ_CHECK(cameras && (service->lastError().empty() || cameras->empty()));
    const auto locations = service->getLocationList();
    FUZZ_CHECK(locations && (service->lastError().empty() || locations->empty()));
    const auto profiles = service->getWirelessProfiles("CAM");
    FUZZ_CHECK(profiles && (service->lastError().empty() || profiles->empty()));
    return 0;
}
