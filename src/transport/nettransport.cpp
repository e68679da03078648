#include "transport/nettransport.hpp"

NetTransport::~NetTransport() { f_close(); }

int NetTransport::f_open(const char* filename, const char* mode) {
    (void)mode;
    Result ret = http_open(&m_httpcontext, filename);
    if (ret != 0) m_errorStr = "Failed to connect to url.";
    content_type = (int)m_httpcontext.content_type;
    return ret;
}

void NetTransport::f_close() {
    if (m_httpcontext.is_init) http_close(&m_httpcontext);
}

int64_t NetTransport::f_read(void* ptr, int64_t size, int64_t nmemb) {
    if (!m_httpcontext.is_init) return -1;
    int64_t want = size * nmemb;
    if (want <= 0) return 0;
    // Straight into the caller's buffer: nothing is copied or allocated per read.
    Result ret = httpcDownloadData(&m_httpcontext.httpc, static_cast<u8*>(ptr), (u32)want, &m_httpcontext.readsize);
    // Both the end of the body and a broken transfer end the stream; the
    // reader gets what arrived and then 0.
    // The platform may spell the pending code as a bare unsigned literal;
    // as a Result it compares like for like.
    m_ctx_eof = ret != static_cast<Result>(HTTPC_RESULTCODE_DOWNLOADPENDING);
    return m_httpcontext.readsize;
}

int NetTransport::f_seek(int64_t offset, int whence) {
    (void)offset;
    (void)whence;
    return -1;
}

int64_t NetTransport::f_tell() { return -1; }

int64_t NetTransport::f_size() { return -1; }

bool NetTransport::f_eof() { return !m_httpcontext.is_init || m_ctx_eof; }

void NetTransport::Cancel() { http_cancel(&m_httpcontext); }
