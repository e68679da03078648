// The HTTP(S) stream client: opens one internet-radio stream as a GET
// request, follows redirects, and leaves the answered request open for the
// network byte source to download the body from.
#pragma once

#include <3ds.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "transport/transport.hpp"

// What http_open answers when a cancel came before its request started: a
// failure result of the program's own, since the client service reports a
// cancel only for a transfer under way. It keeps the value this answer has
// always had, so logs and callers read it as before.
constexpr Result HTTP_RESULT_CANCELLED = (Result)0xD8A0A0C3;

// Redirects followed before the last redirect status is returned as the
// result. Radio services chain two or three at most; more is a loop.
constexpr int HTTP_MAX_REDIRECTS = 5;

struct http_context {
    httpcContext httpc{};                     // valid while is_init
    bool is_init = false;                     // from a successful http_open until http_close
    uint32_t content_type = CONTENT_UNKNOWN;  // the response's content-type code
    uint8_t* dbuf = nullptr;                  // the stream's 4096-byte download buffer
    uint32_t dbufSize = 0;
    uint32_t readsize = 0;  // bytes received by the last download call
    // Cancellation from another thread: the flag is set before the live
    // handle is read, and each new request publishes its handle before it
    // tests the flag, so a cancel is never lost between two requests.
    std::atomic<bool> cancelled{false};
    std::atomic<u32> liveHandle{0};
};

// The address as it may be logged or shown: a password in its user part is
// replaced by "***", so a station's credentials never appear in the clear.
std::string http_redact(const std::string& url);

// Callable from any thread: ends the status wait or a download of the
// stream's request at once, and keeps any later request from starting.
void http_cancel(http_context* httpctx);

// 0 with the request open and content_type set; otherwise the failing
// platform result, HTTP_RESULT_CANCELLED, the final HTTP status (such as 404)
// or 0xF863FBF3 (out of memory), with no request left open.
Result http_open(http_context* httpctx, const char* url);
// Releases what a successful http_open set up.
void http_close(http_context* httpctx);
