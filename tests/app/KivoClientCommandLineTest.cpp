// The tunnel client's --help and --version answer and end at once: no log,
// no relay connection.

#include "tests/app/RunProgram.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using sentrel::testing::RunOptions;
using sentrel::testing::runProgram;
using sentrel::testing::ScratchFolder;

TEST(KivoClientCommandLine, HelpAndVersionAnswerWithoutStarting)
{
    struct Case {
        const char* word;
        const char* expected;
    };
    const Case cases[] = {
        { "--help",
            "usage: " KIVO_CLIENT " internalHost internalPort relayHost relayPort serial logLevel bufferSizeKiB\n" },
        { "-h", "log_/LOG.txt" },
        { "--version", "Sentrel_RevUvorad_kivo_client " SENTREL_VERSION "\n" },
    };
    // Each word runs in a fresh scratch folder as working directory, so a log_ folder can only
    // come from that run.
    for (const auto& c : cases) {
        ScratchFolder scratch;
        RunOptions options;
        options.workingDirectory = scratch.path().string();
        const auto run = runProgram({ KIVO_CLIENT, c.word }, options);
        EXPECT_EQ(run.exitCode, 0) << c.word;
        // The expected text only has to appear somewhere in the output, not match it whole.
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.word << ": " << run.out;
        EXPECT_FALSE(fs::exists(scratch / "log_")) << c.word << " started the client";
    }
}

} // namespace
