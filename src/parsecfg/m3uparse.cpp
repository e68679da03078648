#include "parsecfg/m3uparse.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace M3u {

int Parse(const std::string& file, playlist_t& playlist) {
    playlist.filepath.clear();
    FILE* in = std::fopen(file.c_str(), "r");
    if (!in) return 1;
    struct stat info;
    if (fstat(fileno(in), &info) == 0 && info.st_size > M3U_MAX_FILE_BYTES) {
        std::fclose(in);
        return 1;
    }
    // A UTF-8 byte-order mark tells how the text is encoded and belongs to
    // no line; it counts only at the very start of the file.
    char mark[3];
    if (std::fread(mark, 1, sizeof mark, in) != sizeof mark || std::memcmp(mark, "\xEF\xBB\xBF", sizeof mark) != 0)
        std::rewind(in);
    // A line longer than the buffer is read in pieces, each one an entry of its own.
    char line[1000];
    while (std::fgets(line, sizeof line, in)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        // Comments and extended-M3U directives start with '#'; blanks are part of a path.
        if (line[0] == '\0' || line[0] == '#') continue;
        playlist.filepath.emplace_back(line);
    }
    std::fclose(in);
    return 0;
}

}  // namespace M3u
