#include "parsecfg/plsparse.hpp"

#include <INIReader.h>
#include <ini.h>

#include <cstdint>
#include <cstring>
#include <strings.h>

namespace {

const char* const kSection = "playlist";

// The number n of an entry key "File<n>" (any case, n in decimal without
// leading zeros, within 32 bits), or 0 for any other name.
long entry_number(const char* name) {
    if (strncasecmp(name, "file", 4) != 0 || name[4] < '1' || name[4] > '9') return 0;
    long number = 0;
    for (const char* digit = name + 4; *digit; ++digit) {
        if (*digit < '0' || *digit > '9') return 0;
        number = number * 10 + (*digit - '0');
        if (number > INT32_MAX) return 0;
    }
    return number;
}

// Finds the highest entry key present, so that a huge "NumberOfEntries" costs
// no more than the keys the file really holds. The same parser with the same
// options as the reader's sees exactly the same names.
int note_entry_key(void* user, const char* section, const char* name, const char*) {
    long& highest = *static_cast<long*>(user);
    if (strcasecmp(section, kSection) == 0) {
        const long number = entry_number(name);
        if (number > highest) highest = number;
    }
    return 1;
}

}  // namespace

namespace Pls {

int Parse(const std::string& file, playlist_t& playlist) {
    INIReader reader(file);
    playlist.filepath.clear();
    if (reader.ParseError() != 0) return 1;
    if (!reader.HasSection(kSection)) return 2;
    long count = reader.GetInteger(kSection, "NumberOfEntries", 0);
    if (count > INT32_MAX) count = INT32_MAX;
    if (count < INT32_MIN) count = INT32_MIN;
    if (count == 0) return 3;

    long highest = 0;
    ini_parse(file.c_str(), note_entry_key, &highest);
    const long last = count < highest ? count : highest;
    for (long i = 1; i <= last; ++i) {
        std::string value = reader.Get(kSection, "File" + std::to_string(i), "");
        if (!value.empty()) playlist.filepath.push_back(std::move(value));
    }
    return 0;
}

}  // namespace Pls
