// The ONVIF service's request handling: the bytes a client sends go through
// the header check, the SOAP dispatch and the handlers (with and without
// stored credentials, so the WS-Security check runs too), exactly as a
// connection thread runs them.

#include <cstdint>
#include <string>
#include <string_view>

#include "onvif/OnvifServer.h"
#include "onvif/RequestReader.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/SocketFeed.h"

#include <sys/socket.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(onvif::announcedLength(input) >= -2);
    for (const bool guarded : { false, true }) {
        auto feed = sentrel::testing::SocketFeed::make(data, size);
        if (!feed.reader)
            return 0;
        onvif::OnvifSettings settings;
        settings.serialNumber = "RA0001";
        settings.credentials = [guarded] {
            return guarded ? onvif::CameraCredentials { "viewer", "s3cret" } : onvif::CameraCredentials {};
        };
        settings.adapters = [] {
            return std::vector<platform::NetworkAdapter> { { "eth0", { 2, 0, 0, 0, 0, 1 }, "192.0.2.7", "" } };
        };
        onvif::serveConnection(feed.reader.get(), settings);
        // Whatever was answered is one HTTP response.
        char head[9] = {};
        const ssize_t got = ::recv(feed.writer.get(), head, 9, MSG_DONTWAIT | MSG_WAITALL);
        FUZZ_CHECK(got <= 0
            || std::string_view(head, static_cast<std::size_t>(got))
                == std::string_view("HTTP/1.1 ", static_cast<std::size_t>(got)));
    }
    return 0;
}
