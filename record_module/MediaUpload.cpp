#include "record_module/MediaUpload.h"

#include "platform/Event.h"
#include "platform/Log.h"
#include "platform/Owned.h"
#include "record_module/ModuleLogInternal.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include <curl/curl.h>

namespace record_module {
namespace {

using CurlEasy = platform::Owned<CURL, curl_easy_cleanup>;
using CurlMulti = platform::Owned<CURLM, curl_multi_cleanup>;
using CurlMime = platform::Owned<curl_mime, curl_mime_free>;
using CurlList = platform::Owned<curl_slist, curl_slist_free_all>;

// The longest single wait for socket activity; libcurl's own timers may end
// it sooner.
constexpr int kWaitMs = 1000;

bool stopRequested(const UploadOptions& options)
{
    return options.stopEvent && options.stopEvent->wait(0) == platform::WaitResult::Signalled;
}

// Deletes the clip file when the upload ends, however it ends.
class FileRemover {
public:
    explicit FileRemover(std::string path)
        : path_(std::move(path))
    {
    }
    ~FileRemover()
    {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;

private:
    std::string path_;
};

// A transfer error in the user's words; libcurl's own text stays in the log.
const char* reasonOf(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return "timeout";
    case CURLE_COULDNT_CONNECT:
        return "could not connect";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "host not found";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return "secure connection failed";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return "connection lost";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "bad upload address";
    case CURLE_READ_ERROR:
        return "clip file unreadable";
    default:
        return "upload failed";
    }
}

size_t discardBody(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// libcurl's protocol trace, line by line, as debug lines of the module's
// log: per-request chatter, unlike the outcome.
int traceLine(CURL*, curl_infotype type, char* data, size_t size, void*)
{
    const char* marker = type == CURLINFO_TEXT ? "* "
        : type == CURLINFO_HEADER_OUT          ? "> "
        : type == CURLINFO_HEADER_IN           ? "< "
                                               : nullptr;
    if (!marker || !platform::logEnabled(platform::LogLevel::Debug))
        return 0;
    std::string_view text(data, size);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!line.empty())
            platform::log(platform::LogLevel::Debug, kLogName, std::string(marker) + std::string(line));
    }
    return 0;
}

bool addField(curl_mime* form, const char* name, const std::string& value)
{
    curl_mimepart* part = curl_mime_addpart(form);
    return part && curl_mime_name(part, name) == CURLE_OK
        && curl_mime_data(part, value.data(), value.size()) == CURLE_OK;
}

// Fills the form in the order the service reads it; false if a part
// (the file, above all) cannot be added.
bool buildForm(curl_mime* form, const std::string& filePath, const std::string& token, float rate)
{
    curl_mimepart* media = curl_mime_addpart(form);
    if (!media || curl_mime_name(media, "media[]") != CURLE_OK
        || curl_mime_filedata(media, filePath.c_str()) != CURLE_OK)
        return false;
    return addField(form, "fps", fpsText(rate)) && addField(form, "token", token)
        && addField(form, "action", "uploadMedia") && addField(form, "mediaType", "VIDEO");
}

UploadResult transfer(const std::string& filePath, const std::string& token, const std::string& uploadLink, float rate,
    const UploadOptions& options)
{
    UploadResult result;
    static std::once_flag curlStarted;
    std::call_once(curlStarted, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // Failures before the transfer are the program's own.
    result.reason = "upload failed";
    CurlEasy easy(curl_easy_init());
    CurlMulti multi(curl_multi_init());
    if (!easy || !multi) {
        result.error = "no transfer handle";
        return result;
    }
    // The form and the header list must outlive the transfer: declared
    // after the handles, they are released before them, so the easy handle
    // is taken off the multi handle first (below).
    CurlMime form(curl_mime_init(easy.get()));
    if (!form || !buildForm(form.get(), filePath, token, rate)) {
        result.error = "cannot build the form";
        result.reason = "clip file unreadable";
        return result;
    }
    // An empty "Expect:" keeps libcurl from waiting for a 100-continue.
    CurlList headers(curl_slist_append(nullptr, "Expect:"));
    if (!headers) {
        result.error = "cannot build the headers";
        return result;
    }

    char errorText[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, uploadLink.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, options.verbose ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, traceLine);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // Signals would reach whichever thread of the program; time-outs work
    // without them.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);

    if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
        result.error = "cannot start the transfer";
        return result;
    }
    // With a stop event the waits are short, so a stop is seen in time.
    const int waitMs = options.stopEvent ? kStopCheckMs : kWaitMs;
    int running = 0;
    CURLMcode state = curl_multi_perform(multi.get(), &running);
    while (state == CURLM_OK && running > 0) {
        if (stopRequested(options)) {
            result.stopped = true;
            break;
        }
        // Unlike a select on the handle's sockets, this also waits (up to the
        // limit) when libcurl has no socket to offer, e.g. while it resolves
        // the name, so the loop neither spins nor ends the transfer early.
        state = curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
        if (state == CURLM_OK)
            state = curl_multi_perform(multi.get(), &running);
    }

    CURLcode outcome = CURLE_OK;
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
            outcome = message->data.result;
            done = true;
        }
    curl_multi_remove_handle(multi.get(), handle);

    if (result.stopped) {
        result.error = "shutting down";
        result.reason = "shutting down";
    } else if (state != CURLM_OK) {
        result.error = curl_multi_strerror(state);
    } else if (!done) {
        result.error = "transfer did not end";
    } else if (outcome != CURLE_OK) {
        result.error = errorText[0] ? errorText : curl_easy_strerror(outcome);
        result.reason = reasonOf(outcome);
    } else {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.httpStatus);
        result.transferred = true;
        result.reason = result.succeeded() ? "" : "HTTP " + std::to_string(result.httpStatus);
    }
    return result;
}

} // namespace

std::string fpsText(float rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(rate));
    return std::string(text).substr(0, 5);
}

UploadResult uploadMedia(const std::string& filePath, const std::string& token, const std::string& uploadLink,
    float rate, const UploadOptions& options)
{
    FileRemover remover(filePath);
    UploadResult result;
    if (stopRequested(options)) {
        result.stopped = true;
        result.error = "shutting down";
        result.reason = "shutting down";
    } else {
        try {
            result = transfer(filePath, token, uploadLink, rate, options);
        } catch (const std::exception& error) {
            result.error = error.what();
            result.reason = "upload failed";
        }
    }
    const std::string name = std::filesystem::path(filePath).filename().string();
    if (result.stopped)
        platform::logf(platform::LogLevel::Warning, kLogName, "shutting down: clip %s dropped", name.c_str());
    else if (result.transferred)
        platform::logf(result.succeeded() ? platform::LogLevel::Info : platform::LogLevel::Warning, kLogName,
            "upload of %s answered HTTP %ld", name.c_str(), result.httpStatus);
    else
        platform::logf(
            platform::LogLevel::Warning, kLogName, "upload of %s failed: %s", name.c_str(), result.error.c_str());
    return result;
}

} // namespace record_module
