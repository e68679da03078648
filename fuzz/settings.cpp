// Settings and station files: any input reads without harm, and whatever was
// read survives a save and a second read unchanged.
#include <cstdlib>

#include "config.hpp"
#include "fuzz_input.hpp"
#include "i18n/i18n.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = InputFile(data, size);
    std::string url;
    Cfg::ParseNC(path, url);

    settings_t first;
    if (Cfg::ParseSettings(path, first) != 0) return 0;
    const std::string saved = path + ".json";
    if (Cfg::WriteJson(saved, first) != 0) std::abort();
    settings_t second;
    if (Cfg::ParseSettings(saved, second) != 0) std::abort();
    std::remove(saved.c_str());

    // Languages are written as codes, so only what a code can say comes back.
    if (second.language != i18n::Code2Int(i18n::Int2Code(first.language))) std::abort();
    if (second.theme != first.theme || second.wildMidiConfig != first.wildMidiConfig) std::abort();
    if (second.playlist.size() != first.playlist.size()) std::abort();
    for (size_t i = 0; i < first.playlist.size(); ++i)
        if (second.playlist[i].name != first.playlist[i].name ||
            second.playlist[i].filepath != first.playlist[i].filepath)
            std::abort();
    return 0;
}
