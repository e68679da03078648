// M3U and PLS readers on any input: no entry of an M3U file holds a line end
// or starts a comment, and a PLS read that fails leaves the playlist empty.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "parsecfg/m3uparse.hpp"
#include "parsecfg/plsparse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = InputFile(data, size);
    playlist_t list{"name", {"stale"}};
    if (M3u::Parse(path, list) != 0) std::abort();
    for (const std::string& entry : list.filepath)
        if (entry.empty() || entry[0] == '#' || entry.size() > 999 || entry.find_first_of("\r\n") != std::string::npos)
            std::abort();

    const int result = Pls::Parse(path, list);
    if (result < 0 || result > 3 || (result != 0 && !list.filepath.empty())) std::abort();
    for (const std::string& entry : list.filepath)
        if (entry.empty()) std::abort();
    if (list.name != "name") std::abort();
    return 0;
}
