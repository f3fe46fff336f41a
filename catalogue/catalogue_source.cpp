/*
 * Turns a configured catalogue location into a folder or HTTP(S) base, and fetches files relative
 * to it with a byte bound. Folder reads go through ReadBoundedFile. HTTP goes through FetchUrl,
 * which makes one libcurl request per hop through Request and follows redirects itself, up to
 * kMaxRedirects, only on the first host and never from https down to http. Failures are sorted
 * into Missing, TooLarge and Unreachable, so callers can tell an absent file from a broken source.
 * libcurl's global setup runs once per process, on the first HTTP fetch.
 */
#include "catalogue/catalogue_source.h"

#include "signing/bounded_file.h"

#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kHttpsScheme = "https://";
// A server that sends nothing for this long is given up, and so is a download that lasts longer.
constexpr long kDefaultStallSeconds = 30;
constexpr long kDefaultTotalSeconds = 300;
constexpr long kMaxTimeoutSeconds = 3600;
constexpr int kMaxRedirects = 5;
constexpr long kHttpOk = 200;
constexpr long kHttpNotFound = 404;
constexpr long kHttpGone = 410;
constexpr long kHttpRedirectFirst = 300;
constexpr long kHttpRedirectLast = 399;

bool Fail(FetchError* err, FetchFailure kind, std::string reason)
{
    err->kind = kind;
    err->reason = std::move(reason);
    return false;
}

std::string WithSlash(std::string text)
{
    // Appends '/' only when it is missing, so base + relative forms a path. Example: "/srv/cat"
    // becomes "/srv/cat/".
    if (text.empty() || text.back() != '/')
        text.push_back('/');
    return text;
}

[[nodiscard]] bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The time bound of one download: the variable's seconds when it holds a number from 1 to an hour.
long TimeoutSeconds(long fallback)
{
    const char* text = std::getenv(kCatalogueTimeoutVariable);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    // Only a whole decimal number from 1 to 3600 counts, so "0", "-5", "90s" and "7200" all fall
    // back. The one variable overrides both the stall bound and the total bound.
    return *end == '\0' && seconds > 0 && seconds <= kMaxTimeoutSeconds ? seconds : fallback;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// The host of url, lower case as curl normalises it; empty when it has none.
std::string HostOf(const std::string& url)
{
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    char* host = nullptr;
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK
        || curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return {};
    // The string curl allocated is freed when owned leaves scope, after the return value has been
    // built from it.
    const std::unique_ptr<char, CurlTextDeleter> owned(host);
    return host;
}

struct Download {
    std::string* bytes;
    std::size_t maxBytes;
    bool tooLarge = false;
};

// Refuses a chunk that would carry the total past maxBytes. Returning less than the chunk's length
// makes curl abort, and tooLarge tells that abort apart from a network error. Example: with
// 1,048,000 bytes held and a 1 MiB bound, a 1,000-byte chunk would reach 1,049,000 > 1,048,576 and
// ends the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* download = static_cast<Download*>(user);
    const std::size_t length = size * count;
    if (download->bytes->size() + length > download->maxBytes) {
        download->tooLarge = true;
        return 0; // ends the transfer
    }
    download->bytes->append(data, length);
    return length;
}

// One request, without following a redirect; *status and *redirect say what the server answered.
[[nodiscard]] bool Request(const std::string& url, Download* download, long* status, std::string* redirect,
                           FetchError* err)
{
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return Fail(err, FetchFailure::Unreachable, url + ": libcurl cannot start a transfer");
    char message[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only http and https are allowed, and curl does not follow redirects, so FetchUrl can vet
    // each target itself.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, download);
    // When the server announces a body larger than the bound, curl fails before any of it arrives.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(download->maxBytes));
    const long stall = TimeoutSeconds(kDefaultStallSeconds);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
    // A transfer slower than 1 byte a second for the stall time is dropped, alongside the total
    // time bound.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, TimeoutSeconds(kDefaultTotalSeconds));
    const CURLcode result = curl_easy_perform(c);
    // tooLarge is tested first, because curl reports the aborted write as an error code of its
    // own.
    if (download->tooLarge || result == CURLE_FILESIZE_EXCEEDED)
        return Fail(err, FetchFailure::TooLarge,
                    url + " is larger than " + std::to_string(download->maxBytes) + " bytes");
    if (result != CURLE_OK)
        return Fail(err, FetchFailure::Unreachable, url + ": " + (message[0] ? message : curl_easy_strerror(result)));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    char* location = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        *redirect = location;
    return true;
}

[[nodiscard]] bool FetchUrl(const std::string& url, std::size_t maxBytes, std::string* bytes, FetchError* err)
{
    static std::once_flag started;
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::string host = HostOf(url);
    std::string current = url;
    // Hop 0 is the first request, so at most kMaxRedirects redirects, six requests in all. The
    // bytes are cleared on each hop, so a redirect page's body is not kept.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        bytes->clear();
        Download download{bytes, maxBytes};
        long status = 0;
        std::string redirect;
        if (!Request(current, &download, &status, &redirect, err))
            return false;
        if (status == kHttpOk)
            return true;
        // 404 and 410 give Missing, which callers treat as an absent file rather than a broken
        // source.
        if (status == kHttpNotFound || status == kHttpGone)
            return Fail(err, FetchFailure::Missing, current + ": HTTP " + std::to_string(status));
        // Any other status outside 3xx, or a 3xx without a target, counts as unreachable.
        if (status < kHttpRedirectFirst || status > kHttpRedirectLast || redirect.empty())
            return Fail(err, FetchFailure::Unreachable, current + ": HTTP " + std::to_string(status));
        // Another host could serve what the publisher never signed for this one, and a plain
        // connection could be read or changed on the way.
        if (HostOf(redirect) != host || (StartsWith(url, kHttpsScheme) && !StartsWith(redirect, kHttpsScheme)))
            return Fail(err, FetchFailure::Unreachable,
                        current + " redirects to another host, or from https to http: " + redirect);
        // current moves on, but the host and the https rule are still checked against the original
        // url.
        current = redirect;
    }
    return Fail(err, FetchFailure::Unreachable, url + ": more than " + std::to_string(kMaxRedirects) + " redirects");
}

} // namespace

[[nodiscard]] bool ParseCatalogueSource(const std::string& text, CatalogueSource* source, std::string* err)
{
    // An http or https location keeps the whole URL as its base, with a trailing '/'.
    if (StartsWith(text, kHttpScheme) || StartsWith(text, kHttpsScheme)) {
        if (HostOf(text).empty()) {
            *err = "'" + text + "' names no host";
            return false;
        }
        *source = {CatalogueSource::Kind::Http, WithSlash(text)};
        return true;
    }
    if (StartsWith(text, kFileScheme)) {
        const std::string path = text.substr(kFileScheme.size());
        if (path.empty() || path.front() != '/') {
            *err = "'" + text + "' is not a file:/// URL of a folder on this computer";
            return false;
        }
        *source = {CatalogueSource::Kind::Folder, WithSlash(path)};
        return true;
    }
    // A relative folder would be looked for wherever the program happens to run.
    if (text.empty() || text.front() != '/' || text.find("://") != std::string::npos) {
        *err = "'" + text + "' is neither an absolute folder nor a file://, http:// or https:// URL";
        return false;
    }
    *source = {CatalogueSource::Kind::Folder, WithSlash(text)};
    return true;
}

std::string SourceLocation(const CatalogueSource& source, const std::string& relative)
{
    // Joins base and relative as they are; ParseCatalogueSource ends every base with '/'.
    return source.base + relative;
}

[[nodiscard]] bool FetchSourceFile(const CatalogueSource& source, const std::string& relative, std::size_t maxBytes,
                                   std::string* bytes, FetchError* err)
{
    *err = FetchError();
    const std::string location = SourceLocation(source, relative);
    if (source.kind == CatalogueSource::Kind::Http)
        return FetchUrl(location, maxBytes, bytes, err);
    bool missing = false;
    std::string reason;
    if (ReadBoundedFile(location, maxBytes, bytes, &missing, &reason))
        return true;
    std::error_code sizeError;
    // ReadBoundedFile reports only whether the file was missing, so the size is looked up again to
    // tell an oversize file apart. A failed size lookup counts as unreachable.
    const std::uintmax_t size = std::filesystem::file_size(location, sizeError);
    const bool tooLarge = !sizeError && size > maxBytes;
    return Fail(err,
                missing    ? FetchFailure::Missing
                : tooLarge ? FetchFailure::TooLarge
                           : FetchFailure::Unreachable,
                reason);
}
