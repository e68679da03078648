// The byte source for files on the SD card: a thin layer over the standard
// buffered file functions, with a closed-source guard in front of each call.
#pragma once

#include <cstdio>

#include "transport/transport.hpp"

class StdioTransport : public FileTransport {
public:
    StdioTransport() : m_filehandle(nullptr) {}
    ~StdioTransport() override;

    int f_open(const char* filename, const char* mode) override;
    void f_close() override;
    int64_t f_read(void* ptr, int64_t size, int64_t nmemb) override;
    int f_seek(int64_t offset, int whence) override;
    int64_t f_tell() override;
    int64_t f_size() override;
    bool f_eof() override;

private:
    FILE* m_filehandle;  // null while the source is closed
};
