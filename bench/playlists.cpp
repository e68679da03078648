// Peak resident memory and time of reading PLS playlists: a normal one, the
// largest the reader accepts, one of a million entries and the four-line
// file with a huge count and key number. Each read runs in a child process of
// its own, since a process's peak only ever grows; the peaks are printed
// beside an idle child's and the normal file's.
#include <cstdio>
#include <functional>
#include <string>

#include "fixtures.hpp"
#include "in_child.hpp"
#include "parsecfg/plsparse.hpp"

namespace {

struct Run {
    double peakMb = 0;
    double ms = 0;
    int result = -1;
    size_t entries = 0;
};

// Reads `path` (or nothing, for an empty path) in a child process.
Run Measure(const std::string& path) {
    struct Read {
        int result = -1;
        size_t entries = 0;
    };
    const auto child = fixtures::InChild<Read>([&] {
        Read read;
        if (!path.empty()) {
            playlist_t list;
            read.result = Pls::Parse(path, list);
            read.entries = list.filepath.size();
        }
        return read;
    });
    Run run;
    run.peakMb = child.peakMb;
    if (child.ok) {
        run.ms = path.empty() ? 0 : child.ms;
        run.result = child.value.result;
        run.entries = child.value.entries;
    }
    return run;
}

// Writes a playlist line by line; `line(i)` gives entry i's lines, and the
// file ends before the first entry that would take it past `maxBytes`.
std::string Write(const fixtures::TempDir& dir, const char* name, const std::string& head, long entries,
                  const std::function<std::string(long)>& line, long maxBytes = 0) {
    std::string path = dir.file(name);
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp) return path;
    long size = (long)head.size();
    fputs(head.c_str(), fp);
    for (long i = 1; i <= entries; i++) {
        std::string text = line(i);
        if (maxBytes && size + (long)text.size() > maxBytes) break;
        size += (long)text.size();
        fputs(text.c_str(), fp);
    }
    fclose(fp);
    return path;
}

}  // namespace

int main() {
    fixtures::TempDir dir;
    auto full = [](long i) {
        std::string n = std::to_string(i);
        return "File" + n + "=sdmc:/music/album/track " + n + ".mp3\nTitle" + n + "=Artist - Track " + n +
               "\nLength" + n + "=215\n";
    };
    auto bare = [](long i) { return "File" + std::to_string(i) + "=a\n"; };
    const std::string normal = Write(dir, "normal.pls", "[playlist]\nNumberOfEntries=20\n", 20, full);
    const std::string largest =
        Write(dir, "largest.pls", "[playlist]\nNumberOfEntries=2147483647\n", PLS_MAX_FILE_BYTES, bare,
              PLS_MAX_FILE_BYTES);
    const std::string million = Write(dir, "million.pls", "[playlist]\nNumberOfEntries=1000000\n", 1000000, full);
    const std::string fourLines =
        Write(dir, "four-lines.pls", "[playlist]\nNumberOfEntries=2147483647\nFile1=a\nFile2147483647=z\n", 0, bare);

    const Run idle = Measure("");
    const Run base = Measure(normal);
    printf("PLS reader, peak resident memory of a child process (an idle one: %.1f MB)\n", idle.peakMb);
    const struct {
        const char* what;
        const std::string& path;
    } cases[] = {
        {"normal, 20 entries", normal},
        {"largest accepted, bare entries", largest},
        {"a million entries", million},
        {"four lines, huge count and key", fourLines},
    };
    for (const auto& c : cases) {
        const Run r = &c.path == &normal ? base : Measure(c.path);
        long bytes = 0;
        if (FILE* fp = fopen(c.path.c_str(), "rb")) {
            fseek(fp, 0, SEEK_END);
            bytes = ftell(fp);
            fclose(fp);
        }
        printf("  %-32s %10ld bytes  result %d, %7zu entries  %8.1f ms  peak %7.1f MB"
               "  (+%6.1f MB, %5.2fx the normal file's)\n",
               c.what, bytes, r.result, r.entries, r.ms, r.peakMb, r.peakMb - idle.peakMb,
               base.peakMb > 0 ? r.peakMb / base.peakMb : 0.0);
    }
    return 0;
}
