// The tunnel client's "config.txt": the file's first line (at most 255
// characters) read from disk and applied over the command-line settings,
// and the same line applied directly; both must agree, a refused line must
// change nothing, and the buffer size must stay within its bounds.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/fuzz/FuzzCheck.h"
#include "tests/support/ScratchFolder.h"
#include "tunnel_client/TunnelConfig.h"

namespace {

bool sameConfig(const tunnel::TunnelConfig& a, const tunnel::TunnelConfig& b)
{
    return a.internalPort == b.internalPort && a.internalHost == b.internalHost && a.relayPort == b.relayPort
        && a.relayHost == b.relayHost && a.serial == b.serial && a.logLevel == b.logLevel
        && a.bufferSizeKiB == b.bufferSizeKiB;
}

tunnel::TunnelConfig commandLineConfig()
{
    tunnel::TunnelConfig config;
    const std::string words[] = { "localhost", "62000", "relay.example", "5000", "RA0001", "3", "64" };
    tunnel::applyCommandLine(config, words);
    return config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const sentrel::testing::ScratchFolder folder;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto path = folder / "config.txt";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }

    const tunnel::TunnelConfig before = commandLineConfig();
    tunnel::TunnelConfig fromFile = before;
    const bool fileValid = tunnel::applyConfigFile(fromFile, path);

    const std::string_view firstLine = input.substr(0, std::min<std::size_t>(input.find('\n'), 255));
    tunnel::TunnelConfig fromLine = before;
    const bool lineValid = tunnel::applyConfigLine(fromLine, firstLine);

    FUZZ_CHECK(fileValid == lineValid);
    FUZZ_CHECK(sameConfig(fromFile, fromLine));
    if (!fileValid)
        FUZZ_CHECK(sameConfig(fromFile, before));
    for (const std::string* text : { &fromFile.internalHost, &fromFile.relayHost, &fromFile.serial })
        FUZZ_CHECK(text->find_first_of("\r\n ") == std::string::npos);
    const std::int32_t bytes = tunnel::bufferBytes(fromFile);
    FUZZ_CHECK(bytes >= 1024 && bytes <= tunnel::kMaxBufferKiB * 1024);
    return 0;
}
