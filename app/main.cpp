// Sentrel_RevUvorad: the webcam as a network camera of the Sentrel service.
//
//   Sentrel_RevUvorad                  windowed, living in the tray
//   Sentrel_RevUvorad --headless       no window: notices on stderr, the stored account
//   Sentrel_RevUvorad [--headless] --login USER  signs in (password on stdin) first
//   Sentrel_RevUvorad --status         the running program's status line

#include "app/ConsoleUi.h"
#include "app/CoreView.h"
#include "app/MonitoringCore.h"
#include "app/NoticeTexts.h"
#include "app/ProgramFolders.h"
#include "app/StatusQuery.h"
#include "app/WindowModule.h"
#include "platform/ExecutableFolder.h"
#include "platform/Log.h"
#include "platform/SignalWatcher.h"
#include "platform/SingleInstance.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <malloc.h>
#include <pthread.h>

namespace {

constexpr const char* kInstanceName = "Global\\{D7217F81-CEF0-4e63-9EF1-A62C13462D72}";
constexpr int kStartupDelayMs = 2000;
// How long --status waits for the running program's answer.
constexpr std::chrono::milliseconds kStatusQueryLimit { 3000 };
// --status exit codes besides 0 (monitoring).
constexpr int kStatusNotMonitoring = 1;
constexpr int kStatusNotRunning = 3;

struct Arguments {
    bool headless = false;
    std::optional<std::string> loginUser;
    bool help = false;
    bool version = false;
    bool status = false;
    std::string error;
};

Arguments parseArguments(int argc, char** argv)
{
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--headless")
            args.headless = true;
        else if (word == "--login" && i + 1 < argc)
            args.loginUser = argv[++i];
        else if (word == "--help" || word == "-h")
            args.help = true;
        else if (word == "--version")
            args.version = true;
        else if (word == "--status")
            args.status = true;
        else if (!args.headless && (word.rfind("-platform", 0) == 0 || word.rfind("-display", 0) == 0))
            ++i; // Qt's own options and their value
        else
            args.error = "unknown argument: " + word;
    }
    return args;
}

void printUsage(const std::optional<app::ProgramFolders>& folders)
{
    std::printf("usage: Sentrel_RevUvorad [--headless] [--login USER] [--status] [--help] [--version]\n"
                "\n"
                "Turns this PC's webcam into a camera of the Sentrel service.\n"
                "  (no option)      windowed; the program lives in the notification area\n"
                "  --headless       no window: notices on standard error, the stored account is used,\n"
                "                   SIGTERM, SIGINT or SIGHUP shut monitoring down (within 10 s);\n"
                "                   a second one ends the program at once\n"
                "  --login USER     sign in as USER (password read from standard input) instead of\n"
                "                   the sign-in window or the stored account, register the camera,\n"
                "                   save the account, then monitor; when the service refuses it,\n"
                "                   the stored account stays as it was and the program ends\n"
                "  --status         prints the running program's status line, e.g.\n"
                "                   \"Signed in as alice | Camera live | Tunnels 2/2 connected | ...\";\n"
                "                   exit 0: monitoring; 1: running but not monitoring yet (signing in),\n"
                "                   or no answer within 3 s (another user's program answers nobody else);\n"
                "                   3: not running\n"
                "  --version        the program's version\n"
                "\n"
                "Files: Sentrel_RevUvorad_CORE_Config.ini (service links, ports, camera sources) and\n"
                "Sentrel_RevUvorad_User_Config.ini (account, camera choice) live in the program's folder\n"
                "when the user can write to it; the program runs there. Otherwise (an installed copy)\n"
                "the user folder $XDG_CONFIG_HOME/sentrel-revuvorad (by default ~/.config/sentrel-revuvorad)\n"
                "holds the user configuration and the run-time files (tunnel logs, clips before their\n"
                "upload, privacy.jpg) and the program runs there; the CORE configuration is read from the\n"
                "program's folder, or from the user folder when a copy has been placed there.\n"
                "\n"
                "Standard camera interfaces (CORE keys): ONVIF_PORT (default 8899, 0 turns ONVIF off)\n"
                "serves http://HOST:ONVIF_PORT/onvif/device_service; ONVIF_DISCOVERY=1 answers\n"
                "WS-Discovery probes so recorders find the camera (off by default: it sends multicast\n"
                "on every network interface). Snapshot and MJPEG: http://HOST:62000/axis-cgi/jpg/image.cgi\n"
                "and /axis-cgi/mjpg/video.cgi with the camera's credentials.\n");
    if (folders)
        std::printf("For this run:\n%s", app::describeProgramFolders(*folders).c_str());
    else
        std::printf("For this run: the program's folder is not writable and no user folder is known (HOME)\n");
}

std::optional<app::ProgramFolders> programFolders()
{
    std::error_code ec;
    const auto folder = platform::executableFolder();
    // Without /proc the folder is unknown: the working directory stands in.
    const std::filesystem::path programFolder = folder ? *folder : std::filesystem::current_path(ec);
    return app::chooseProgramFolders(programFolder, app::folderIsWritable(programFolder), app::systemEnvironment());
}

// SIGTERM, SIGINT and SIGHUP (a closed terminal) end monitoring through the
// normal shutdown: they are blocked in every thread and taken by a watcher
// thread that hands them to the user interface's thread.
sigset_t blockShutdownSignals()
{
    std::signal(SIGPIPE, SIG_IGN); // a peer gone mid-send must not end the program
    return platform::SignalWatcher::block({ SIGTERM, SIGINT, SIGHUP });
}

// The first signal runs the shutdown. A second one means the shutdown is
// stuck or the user insists: the tunnel clients are told to stop and the
// process ends at once. The watcher must go before `ui` and `core`.
std::unique_ptr<platform::SignalWatcher> watchShutdownSignals(
    const sigset_t& set, app::MonitorUi& ui, app::MonitoringCore& core, std::atomic<bool>& signalled)
{
    return std::make_unique<platform::SignalWatcher>(set, [&ui, &core, &signalled](int signal, int count) {
        if (count == 1) {
            platform::logf(platform::LogLevel::Info, "app", "%s: shutting down", sigdescr_np(signal));
            signalled = true;
            ui.post([&core] { core.shutdown(); });
            return;
        }
        platform::logf(
            platform::LogLevel::Warning, "app", "%s during the shutdown: ending at once", sigdescr_np(signal));
        core.stopTunnelClients();
        std::_Exit(1);
    });
}

std::optional<app::AccountInput> readLogin(const std::string& user)
{
    std::string password;
    if (!std::getline(std::cin, password))
        return std::nullopt;
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return app::AccountInput { user, password };
}

// The running program's status line (--status). Never claims the instance
// name, needs no display, waits a few seconds at most.
int printRunningStatus()
{
    const auto result = app::queryRunningInstance(kInstanceName, kStatusQueryLimit);
    switch (result.outcome) {
    case app::StatusQueryResult::Outcome::NotRunning:
        std::printf("Sentrel_RevUvorad is not running\n");
        return kStatusNotRunning;
    case app::StatusQueryResult::Outcome::NoAnswer:
        std::printf("Sentrel_RevUvorad is running but did not answer\n");
        return kStatusNotMonitoring;
    case app::StatusQueryResult::Outcome::Answered:
        break;
    }
    std::printf("%s\n", result.reply.line.c_str());
    return result.reply.monitoring ? 0 : kStatusNotMonitoring;
}

app::MonitoringCore::Options coreOptions(const app::ProgramFolders& folders)
{
    app::MonitoringCore::Options options;
    options.coreConfigPath = folders.coreConfigPath.string();
    options.userConfigPath = folders.userConfigPath.string();
    return options;
}

int runHeadless(const std::optional<app::AccountInput>& login, sigset_t signals, const app::ProgramFolders& folders,
    platform::SingleInstance& instance)
{
    app::ConsoleUi ui;
    app::MonitoringCore core(ui, coreOptions(folders));
    core.answerStatusQueries(instance);
    core.initialise();
    if (login)
        core.setLoginAccount(*login);
    else if (!core.registered()) {
        platform::log(platform::LogLevel::Error, "app",
            "no stored account; sign in once with --headless --login USER (password on standard input)");
        core.shutdown();
        return 2;
    }

    std::atomic<bool> signalled { false };
    const auto watcher = watchShutdownSignals(signals, ui, core, signalled);
    if (!ui.run(kStartupDelayMs) && !core.isShutDown())
        core.startUp();
    ui.run();
    return signalled ? 0 : 1;
}

// What the windows ask of the core.
class CoreActions : public app::ProgramActions {
public:
    explicit CoreActions(app::MonitoringCore& core)
        : core_(core)
    {
    }
    void startUp() override { core_.startUp(); }
    void shutdown() override { core_.shutdown(); }
    void openHelpPage() override { core_.openHelpPage(); }
    void openLoginPage() override { core_.openLoginPage(); }
    void openRegistrationPage() override { core_.openRegistrationPage(); }
    void refreshCameraList() override { core_.refreshCameraList(); }
    void changeCamera(int row) override { core_.changeCamera(row); }

private:
    app::MonitoringCore& core_;
};

// The windows come from the module beside the program; without it there is
// no windowed run (exit 2, an installation fault).
std::optional<app::LoadedWindowFace> loadWindows(int& argc, char** argv)
{
    std::error_code ec;
    const auto folder = platform::executableFolder();
    auto loaded = app::loadWindowFace(folder ? *folder : std::filesystem::current_path(ec), &argc, argv);
    if (!loaded) {
        platform::logf(
            platform::LogLevel::Error, "app", "%s; run with --headless to do without windows", loaded.error().c_str());
        return std::nullopt;
    }
    return std::move(loaded).value();
}

int runWindowed(app::WindowFace& ui, const std::optional<app::AccountInput>& login, sigset_t signals,
    const app::ProgramFolders& folders, platform::SingleInstance& instance)
{
    app::MonitoringCore core(ui, coreOptions(folders));
    core.answerStatusQueries(instance);
    core.initialise();
    if (login)
        core.setLoginAccount(*login);
    std::atomic<bool> signalled { false };
    const auto watcher = watchShutdownSignals(signals, ui, core, signalled);
    // The preview and the status line read the core only while the windows run.
    app::CoreView view(core.statusBoard(), core.frameLock());
    CoreActions actions(core);
    ui.run(view, actions, kStartupDelayMs);
    core.shutdown();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Dozens of threads (HTTP, RTSP clients, camera readers) would each get a
    // malloc arena of their own, holding freed memory apart; two are enough
    // for two cores' worth of work.
    mallopt(M_ARENA_MAX, 2);
    const Arguments args = parseArguments(argc, argv);
    const auto folders = programFolders();
    if (!args.error.empty()) {
        platform::log(platform::LogLevel::Error, "app", args.error);
        printUsage(folders);
        return 2;
    }
    if (args.help) {
        printUsage(folders);
        return 0;
    }
    if (args.version) {
        std::printf("Sentrel_RevUvorad %s\n", SENTREL_VERSION);
        return 0;
    }

    if (args.status)
        return printRunningStatus();

    auto instance = platform::SingleInstance::acquire(kInstanceName);
    // At once: a --status asked from here on waits for its answer instead of
    // finding nobody.
    instance.listen();
    if (instance.alreadyRunning()) {
        const auto notice = app::noticeText(app::Notice::AnotherInstance);
        if (args.headless) {
            platform::log(platform::LogLevel::Error, "app", notice.text);
        } else if (auto windows = loadWindows(argc, argv)) {
            windows->face().showNotice(notice);
        } else {
            platform::log(platform::LogLevel::Error, "app", notice.text);
        }
        return 1;
    }
    // Configuration files, public_html, modules and the tunnel client are
    // reached in the working folder: the program's, or the user's with links
    // to the program files. A folder that cannot be used is a configuration
    // error (exit 2: a service manager does not restart on it).
    if (!folders) {
        platform::log(platform::LogLevel::Error, "app",
            "the program's folder is not writable and no user folder is known (set HOME or XDG_CONFIG_HOME)");
        return 2;
    }
    if (const auto entered = app::enterWorkingFolder(*folders); !entered) {
        platform::log(platform::LogLevel::Error, "app", entered.error());
        return 2;
    }

    std::optional<app::AccountInput> login;
    if (args.loginUser) {
        login = readLogin(*args.loginUser);
        if (!login) {
            platform::logf(
                platform::LogLevel::Error, "app", "--login %s: no password on standard input", args.loginUser->c_str());
            return 2;
        }
    }
    const sigset_t signals = blockShutdownSignals();
    if (args.headless)
        return runHeadless(login, signals, *folders, instance);
    // Loaded before any thread of ours runs, so Qt starts as in a plain Qt program.
    auto windows = loadWindows(argc, argv);
    if (!windows)
        return 2;
    return runWindowed(windows->face(), login, signals, *folders, instance);
}
