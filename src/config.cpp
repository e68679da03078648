#include "config.hpp"

#include <jansson.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>

#include "debug.hpp"
#include "file.hpp"
#include "i18n/i18n.hpp"

namespace {

const char* const kNote = "Orvanta settings. Before editing, read \"The settings file\" in the README.";

std::string string_of(json_t* value) {
    return std::string(json_string_value(value), json_string_length(value));
}

// The value's low 32 bits; anything but an integer reads as 0.
uint32_t low32_of(json_t* value) {
    return static_cast<uint32_t>(json_integer_value(value));
}

// No real settings or station file comes near this size. The parser holds
// a document in several times its size, so a bigger file is refused as
// unreadable before it can take the memory.
constexpr size_t kMaxDocument = 1 << 20;

struct CappedReader {
    FILE* in;
    size_t total;
};

// jansson's reader: the file's bytes, and an error past kMaxDocument.
size_t read_capped(void* buffer, size_t size, void* data) {
    CappedReader* reader = static_cast<CappedReader*>(data);
    const size_t n = std::fread(buffer, 1, size, reader->in);
    reader->total += n;
    if (reader->total > kMaxDocument || (n == 0 && std::ferror(reader->in))) return static_cast<size_t>(-1);
    return n;
}

// Settings files that were there but could not be read. The settings in
// memory are then not the file's, so a save must not simply take its place:
// it keeps the file beside the new one for the user to mend by hand.
std::set<std::string> unread_settings;

// A document loaded whole; its values are copied out before it goes.
// `found` tells whether something stands at the path, read or not.
json_t* load_object(const std::string& path, bool& found) {
    FILE* in = std::fopen(path.c_str(), "r");
    found = in || errno != ENOENT;
    if (!in) return nullptr;
    CappedReader reader = {in, 0};
    json_t* root = json_load_callback(read_capped, &reader, 0, nullptr);
    std::fclose(in);
    if (root && !json_is_object(root)) {
        json_decref(root);
        return nullptr;
    }
    return root;
}

// Text that is not valid UTF-8 cannot become a JSON string: json_string gives
// none, and the member or element is then left out.
void set_string(json_t* object, const char* key, const std::string& text) {
    if (json_t* value = json_string(text.c_str())) json_object_set_new(object, key, value);
}

void parse_options(json_t* value, settings_t& settings) {
    settings.language = LANG_SYSTEM;
    const char* key;
    json_t* member;
    json_object_foreach(value, key, member) {
        const std::string name = key;
        if (name == "theme") {
            settings.theme = low32_of(member);
        } else if (name == "WildMidiCFG") {
            if (json_is_string(member)) settings.wildMidiConfig = string_of(member);
        } else if (name == "language") {
            if (json_is_string(member))
                settings.language = i18n::Code2Int(string_of(member));
            else
                settings.language = static_cast<int32_t>(low32_of(member));
        }
    }
}

void parse_entries(json_t* value, settings_t& settings) {
    size_t index;
    json_t* element;
    json_array_foreach(value, index, element) {
        if (!json_is_object(element)) continue;
        playlist_t playlist;
        const char* key;
        json_t* member;
        json_object_foreach(element, key, member) {
            const std::string name = key;
            if (name == "name") {
                if (json_is_string(member)) playlist.name = string_of(member);
            } else if (name == "file") {
                if (json_is_string(member)) {
                    playlist.filepath.assign(1, string_of(member));
                } else if (json_is_array(member)) {
                    playlist.filepath.clear();
                    size_t i;
                    json_t* path;
                    json_array_foreach(member, i, path) {
                        if (json_is_string(path)) playlist.filepath.push_back(string_of(path));
                    }
                }
            }
        }
        settings.playlist.push_back(std::move(playlist));
    }
}

void parse_station(json_t* value, std::string& url) {
    const char* key;
    json_t* member;
    json_object_foreach(value, key, member) {
        if (std::string(key) == "url" && json_is_string(member)) url = string_of(member);
    }
}

}  // namespace

namespace Cfg {

int ParseSettings(const std::string& filepath, settings_t& settings) {
    bool found;
    json_t* root = load_object(filepath, found);
    if (!root) {
        if (found) unread_settings.insert(filepath);
        return 1;
    }
    unread_settings.erase(filepath);
    const char* key;
    json_t* member;
    json_object_foreach(root, key, member) {
        const std::string name = key;
        if (name == "playlists")
            parse_entries(member, settings);
        else if (name == "settings")
            parse_options(member, settings);
    }
    json_decref(root);
    return 0;
}

int WriteJson(const std::string& outpath, const settings_t& settings) {
    json_t* root = json_object();
    set_string(root, "Note", kNote);

    json_t* options = json_object();
    json_object_set_new(options, "theme", json_integer(settings.theme));
    set_string(options, "WildMidiCFG", settings.wildMidiConfig);
    set_string(options, "language", i18n::Int2Code(settings.language));
    json_object_set_new(root, "settings", options);

    json_t* lists = json_array();
    for (const playlist_t& playlist : settings.playlist) {
        json_t* entry = json_object();
        set_string(entry, "name", playlist.name);
        if (playlist.filepath.size() == 1) {
            set_string(entry, "file", playlist.filepath.front());
        } else if (playlist.filepath.size() > 1) {
            json_t* files = json_array();
            for (const std::string& path : playlist.filepath)
                if (json_t* value = json_string(path.c_str())) json_array_append_new(files, value);
            json_object_set_new(entry, "file", files);
        }
        json_array_append_new(lists, entry);
    }
    json_object_set_new(root, "playlists", lists);

    // The new file is written whole beside the old one and only then renamed
    // over it, so a save that fails half way never costs the user the
    // settings they already had.
    const bool keep = unread_settings.count(outpath) != 0;
    const std::string kept = keep ? KeptName(outpath) : std::string();
    int result = 1;
    if (FILE* out = File::Create(File::TempName(outpath)))
        result = File::Replace(out, outpath, json_dumpf(root, out, JSON_INDENT(8)) == 0, kept);
    json_decref(root);
    if (result == 0 && keep) {
        unread_settings.erase(outpath);
        DEBUG("The settings file could not be read at start-up; it is kept as %s\n", kept.c_str());
    }
    return result;
}

void CleanSettings(settings_t& parsed_config) {
    parsed_config.wildMidiConfig.clear();
    parsed_config.playlist.clear();
}

std::string KeptName(const std::string& path) { return path + ".bad"; }

int ParseNC(const std::string& filepath, std::string& url) {
    bool found;
    json_t* root = load_object(filepath, found);
    if (!root) return 1;
    const char* key;
    json_t* member;
    json_object_foreach(root, key, member) {
        if (std::string(key) == "station") parse_station(member, url);
    }
    json_decref(root);
    return 0;
}

}  // namespace Cfg
