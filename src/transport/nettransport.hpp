// The byte source for internet-radio streams: an HTTP(S) response body,
// read forwards only.
#pragma once

#include <cstdint>

#include "network/net.hpp"
#include "transport/transport.hpp"

class NetTransport : public FileTransport {
public:
    NetTransport() : m_ctx_eof(false) {}
    ~NetTransport() override;

    // Opens the stream at `filename` (an http or https address); `mode` is unused.
    int f_open(const char* filename, const char* mode) override;
    void f_close() override;
    // Blocks until `size` * `nmemb` bytes arrived or the body ended or failed;
    // returns the bytes received, -1 when closed.
    int64_t f_read(void* ptr, int64_t size, int64_t nmemb) override;
    // A stream cannot seek, tell or report a size: always -1.
    int f_seek(int64_t offset, int whence) override;
    int64_t f_tell() override;
    int64_t f_size() override;
    bool f_eof() override;

    // Callable from any thread: ends the status wait of an f_open or a read
    // blocked on the network at once, so that stop and skip never wait on a
    // stalled server. The stream then reads as ended.
    void Cancel();

private:
    http_context m_httpcontext;
    bool m_ctx_eof;  // the body's download ended, completely or by a failure
};
