// A byte source shaped like the standard buffered file functions: local
// files and network streams behind one interface.
#pragma once

#include <cstdint>
#include <string>

enum {
    CONTENT_UNKNOWN = 0,
    CONTENT_MPEG3 = 1,
    CONTENT_OGG = 2,
    LIST_M3U = 3,
    LIST_PLS = 4,
};

class FileTransport {
public:
    FileTransport() : content_type(CONTENT_UNKNOWN), m_errorStr("") {}
    // Each implementation's destructor calls its own f_close.
    virtual ~FileTransport() {}

    FileTransport(const FileTransport&) = delete;
    FileTransport& operator=(const FileTransport&) = delete;

    virtual int f_open(const char* filename, const char* mode) = 0;
    virtual void f_close() = 0;
    virtual int64_t f_read(void* ptr, int64_t size, int64_t nmemb) = 0;
    virtual int f_seek(int64_t offset, int whence) = 0;
    virtual int64_t f_tell() = 0;
    virtual int64_t f_size() = 0;
    virtual bool f_eof() = 0;

    std::string GetError() { return m_errorStr ? std::string(m_errorStr) : std::string(); }

    int content_type;
    const char* m_errorStr;
};
