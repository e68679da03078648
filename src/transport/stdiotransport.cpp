#include "transport/stdiotransport.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>

StdioTransport::~StdioTransport() { f_close(); }

int StdioTransport::f_open(const char* filename, const char* mode) {
    f_close();
    errno = 0;
    m_filehandle = fopen(filename, mode);
    if (m_filehandle) return 0;
    return errno ? errno : ENOENT;
}

void StdioTransport::f_close() {
    if (!m_filehandle) return;
    fclose(m_filehandle);
    m_filehandle = nullptr;
}

int64_t StdioTransport::f_read(void* ptr, int64_t size, int64_t nmemb) {
    if (!m_filehandle) return -1;
    // Sizes travel as 32-bit unsigned values; a count that does not fit
    // would read past the caller's buffer once cut, so nothing is read.
    const int64_t limit = std::numeric_limits<uint32_t>::max();
    if (size <= 0 || nmemb <= 0 || size > limit || nmemb > limit) return 0;
    return static_cast<int64_t>(fread(ptr, static_cast<uint32_t>(size), static_cast<uint32_t>(nmemb), m_filehandle));
}

int StdioTransport::f_seek(int64_t offset, int whence) {
    if (!m_filehandle) return -1;
    // Offsets are 32-bit signed; one outside that range fails rather than
    // landing somewhere else once cut.
    if (offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max()) return -1;
    return fseek(m_filehandle, static_cast<int32_t>(offset), whence);
}

int64_t StdioTransport::f_tell() {
    if (!m_filehandle) return -1;
    long pos = ftell(m_filehandle);
    // A position past the 32-bit range cannot be told, as with a 32-bit tell.
    if (pos > std::numeric_limits<int32_t>::max()) return -1;
    return static_cast<int32_t>(pos);
}

int64_t StdioTransport::f_size() {
    if (!m_filehandle) return -1;
    fseeko(m_filehandle, 0, SEEK_END);
    off_t size = ftello(m_filehandle);
    rewind(m_filehandle);
    return size < 0 ? -1 : static_cast<int64_t>(size);
}

bool StdioTransport::f_eof() {
    if (!m_filehandle) return true;
    return feof(m_filehandle) != 0;
}
