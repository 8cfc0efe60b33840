// sentrel-service: calls one operation of the Sentrel service and prints the
// result, to see whether the service answers. See ServiceCommand.h.

#include "platform/Log.h"
#include "service/tool/ServiceCommand.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        return SentrelCoreService::tool::runServiceCommand(args, std::cout);
    } catch (const std::exception& e) {
        platform::log(platform::LogLevel::Error, "service", e.what());
        return SentrelCoreService::tool::kCallFailed;
    }
}
