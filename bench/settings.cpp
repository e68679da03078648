// Peak resident memory and time of reading a settings file, each case in a
// process of its own: the default file, a large real one, one at the size
// limit, and a 100 MB file, which is refused; beside that last one, the
// same file through jansson alone, as it was read before the limit. Peaks
// are printed beside the default file's.
#include <jansson.h>

#include <cstdio>
#include <functional>
#include <string>

#include "config.hpp"
#include "fixtures.hpp"
#include "in_child.hpp"

namespace {

struct Sample {
    double peakMb = -1, ms = -1;
    int result = -1;
};

// Runs `read` in a child process: its result, time and peak memory.
Sample measure(const std::function<int()>& read) {
    const auto child = fixtures::InChild<int>(read);
    if (!child.ok) return {};
    return {child.peakMb, child.ms, child.value};
}

// A settings file of about `bytes` bytes: one named playlist of paths.
bool writeSettings(const std::string& path, size_t bytes) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    size_t n = std::fprintf(f, "{\"settings\": {\"theme\": 0, \"language\": \"en\"}, "
                               "\"playlists\": [{\"name\": \"All\", \"file\": [");
    for (unsigned i = 0; n + 40 < bytes; i++) n += std::fprintf(f, "%s\"sdmc:/music/track-%08u.flac\"", i ? ", " : "", i);
    std::fputs("]}]}", f);
    return std::fclose(f) == 0;
}

int parse(const std::string& path) {
    settings_t s;
    return Cfg::ParseSettings(path, s);
}

}  // namespace

int main() {
    fixtures::TempDir dir;
    const std::string normal = ORVANTA_SOURCE_DIR "/romfs/defaultcfg/config.json";
    const std::string large = dir.file("large.json"), atLimit = dir.file("limit.json"), huge = dir.file("huge.json");
    if (!writeSettings(large, 64 << 10) || !writeSettings(atLimit, (1 << 20) - 64) || !writeSettings(huge, 100 << 20)) {
        std::fprintf(stderr, "settings: cannot write the files\n");
        return 1;
    }
    const struct {
        const char* name;
        std::function<int()> read;
    } cases[] = {
        {"default file", [&] { return parse(normal); }},
        {"64 KB, 1900 paths", [&] { return parse(large); }},
        {"1 MB, at the limit", [&] { return parse(atLimit); }},
        {"100 MB, refused", [&] { return parse(huge); }},
        {"100 MB, jansson alone", [&] {
             json_t* root = json_load_file(huge.c_str(), 0, nullptr);
             json_decref(root);
             return root ? 0 : 1;
         }},
    };
    std::printf("reading a settings file: peak resident memory of the process (each case its own)\n");
    double base = 0;
    for (const auto& c : cases) {
        const Sample s = measure(c.read);
        if (base == 0) base = s.peakMb;
        std::printf("  %-24s result %d  %8.1f ms  peak %7.1f MB = %6.2f x the default file's\n", c.name, s.result, s.ms,
                    s.peakMb, s.peakMb / base);
    }
    return 0;
}
