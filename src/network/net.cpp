/*
 * Turns a stream address into an answered GET request whose body can then be downloaded. http_open
 * runs one request after another through request, following redirects in a loop until a final
 * status arrives, and sets up the download buffer only for a 200. The opening thread shares just
 * the cancel flag and the live handle with http_cancel; http_close undoes a successful open.
 * Addresses pass through http_redact before they reach the log.
 */
#include "network/net.hpp"

#include <cstdio>
#include <cstdlib>

#include "debug.hpp"
#include "network/content.hpp"

namespace {

// Twenty seconds, in the nanoseconds the status call takes.
constexpr u64 kStatusTimeoutNs = 20000000000ull;
constexpr Result kOutOfMemory = (Result)0xF863FBF3;
constexpr uint32_t kDownloadBufferSize = 4096;
const char kUserAgent[] = "Orvanta (Nintendo 3DS; HOS ARMv6k; HTTP:C) version/" ORVANTA_VERSION;

// Other 3xx statuses, such as 304, are not followed and end http_open as failures.
bool isRedirect(u32 status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends a GET for `url` and waits for its status. On failure no context is
// left open; on success `ctx` holds the answered request.
Result request(http_context* httpctx, const char* url, u32* status) {
    httpcContext* ctx = &httpctx->httpc;
    Result ret = httpcOpenContext(ctx, HTTPC_METHOD_GET, url, 1);
    DEBUG("return from httpcOpenContext: %ld\n", (long)ret);
    if (ret != 0) return ret;
    httpctx->liveHandle.store(ctx->httphandle);
    if (httpctx->cancelled.load()) {
        httpcCloseContext(ctx);
        return HTTP_RESULT_CANCELLED;
    }

    // These only tune the request; it is worth trying even if one fails.
    ret = httpcSetSSLOpt(ctx, SSLCOPT_Default);
    DEBUG("return from httpcSetSSLOpt: %ld\n", (long)ret);
    ret = httpcSetKeepAlive(ctx, HTTPC_KEEPALIVE_ENABLED);
    DEBUG("return from httpcSetKeepAlive: %ld\n", (long)ret);
    ret = httpcAddRequestHeaderField(ctx, "User-Agent", kUserAgent);
    DEBUG("return from httpcAddRequestHeaderField (user-agent): %ld\n", (long)ret);
    ret = httpcAddRequestHeaderField(ctx, "Connection", "Keep-Alive");
    DEBUG("return from httpcAddRequestHeaderField (connection): %ld\n", (long)ret);

    ret = httpcBeginRequest(ctx);
    if (ret != 0) {
        httpcCloseContext(ctx);
        return ret;
    }
    DEBUG("return from httpcBeginRequest: %ld\n", (long)ret);

    ret = httpcGetResponseStatusCodeTimeout(ctx, status, kStatusTimeoutNs);
    if (ret != 0) httpcCloseContext(ctx);
    return ret;
}

}  // namespace

Result http_open(http_context* httpctx, const char* url) {
    char address[1024];
    snprintf(address, sizeof address, "%s", url);
    httpctx->dbufSize = 0;
    DEBUG("Connecting to %s\n", http_redact(url).c_str());

    u32 status = 0;
    for (int redirects = 0;; redirects++) {
        Result ret = request(httpctx, address, &status);
        if (ret != 0) return ret;
        // The limit is tested after the request, so five redirects allow six requests; a sixth
        // redirect status leaves the loop with its context open, and the status check below closes
        // it.
        if (!isRedirect(status) || redirects == HTTP_MAX_REDIRECTS) break;
        char location[1024];
        // Without a Location there is nowhere to go: the redirect status is
        // the answer.
        if (httpcGetResponseHeader(&httpctx->httpc, "Location", location, sizeof location) != 0) break;
        snprintf(address, sizeof address, "%s", location);
        DEBUG("redirecting to url: %s\n", http_redact(address).c_str());
        // The next request opens its context in the same httpc, which would lose this handle if it
        // were still open.
        httpcCloseContext(&httpctx->httpc);
    }

    if (status != 200) {
        DEBUG("URL returned status: %ld\n", (long)status);
        httpcCloseContext(&httpctx->httpc);
        // An HTTP status is a positive Result, so callers must compare with 0: R_FAILED, which
        // looks for negative values, would take 404 for success.
        return (Result)status;
    }

    char contentType[255];
    if (httpcGetResponseHeader(&httpctx->httpc, "Content-Type", contentType, sizeof contentType) == 0) {
        DEBUG("Process recieved content-type.\n");
        httpctx->content_type = getContentType(contentType);
        DEBUG("Content-Type processed.\n");
    } else {
        httpctx->content_type = CONTENT_UNKNOWN;
    }

    httpctx->dbuf = static_cast<uint8_t*>(malloc(kDownloadBufferSize));
    if (!httpctx->dbuf) {
        httpcCloseContext(&httpctx->httpc);
        DEBUG("Net: Malloc Failed.\n");
        return kOutOfMemory;
    }
    httpctx->dbufSize = kDownloadBufferSize;
    httpctx->is_init = true;
    return 0;
}

void http_close(http_context* httpctx) {
    free(httpctx->dbuf);
    httpctx->dbuf = nullptr;
    httpctx->dbufSize = 0;
    httpcCloseContext(&httpctx->httpc);
    httpctx->is_init = false;
}

void http_cancel(http_context* httpctx) {
    httpctx->cancelled.store(true);
    // Handles are never reused, so a handle whose context has already closed
    // finds nothing to cancel.
    httpcContext live{};
    // A local context carries just the handle, because the opening thread may be rewriting
    // httpctx->httpc at this moment.
    live.httphandle = httpctx->liveHandle.load();
    // Zero means that no request has been opened yet; the flag alone then stops the first one.
    if (live.httphandle) httpcCancelConnection(&live);
}

std::string http_redact(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t hostStart = scheme + 3;
    size_t hostEnd = url.find_first_of("/?#", hostStart);
    // Searching back from the end of the host ignores an '@' in the path, and taking the last one
    // keeps a password that itself contains '@' wholly hidden.
    size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
    if (at == std::string::npos || at < hostStart) return url;
    size_t colon = url.find(':', hostStart);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}
