#pragma once
// The diagnostic client's work, apart from main(): reads the command line,
// calls one facade operation and prints its result.
//
//   sentrel-service [--endpoint URL] [--timeout SECONDS] OPERATION [ARGUMENTS...]
//
// Text parameters are words in order; a record parameter is given as
// field=value words with the service type's field names (missing fields are
// empty). Integers and texts print as one line, a record as field=value
// lines, a list as its records each followed by an empty line.

#include <iosfwd>
#include <string>
#include <vector>

namespace SentrelCoreService::tool {

enum ExitCode : int {
    kAnswered = 0, // the service answered; the result is printed
    kCallFailed = 1, // no answer: the neutral result is printed, the reason is logged
    kUsageError = 2,
};

// args: the words after the program name. Results go to `out`, failures
// to the log (standard error).
int runServiceCommand(const std::vector<std::string>& args, std::ostream& out);

} // namespace SentrelCoreService::tool
