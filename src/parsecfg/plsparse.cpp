#include "parsecfg/plsparse.hpp"

#include <INIReader.h>
#include <ini.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const char* const kSection = "playlist";

// The number n of an entry key "File<n>" (any case, n in decimal without
// leading zeros, within 32 bits), or 0 for any other name.
long entry_number(const char* name) {
    if (strncasecmp(name, "file", 4) != 0 || name[4] < '1' || name[4] > '9') return 0;
    // 64 bits whatever the size of long: one more digit on a number within
    // 32 bits never overflows, so the bound below is always reached.
    int64_t number = 0;
    for (const char* digit = name + 4; *digit; ++digit) {
        if (*digit < '0' || *digit > '9') return 0;
        number = number * 10 + (*digit - '0');
        if (number > INT32_MAX) return 0;
    }
    return static_cast<long>(number);
}

// Notes the number of every entry key present, so that the reader looks up
// only those: a huge "NumberOfEntries" or key number costs no more than the
// keys the file really holds. The same parser with the same options as the
// reader's sees exactly the same names.
int note_entry_key(void* user, const char* section, const char* name, const char*) {
    if (strcasecmp(section, kSection) == 0) {
        const long number = entry_number(name);
        if (number > 0) static_cast<std::vector<long>*>(user)->push_back(number);
    }
    return 1;
}

}  // namespace

namespace Pls {

int Parse(const std::string& file, playlist_t& playlist) {
    playlist.filepath.clear();
    struct stat info;
    if (stat(file.c_str(), &info) == 0 && info.st_size > PLS_MAX_FILE_BYTES) return 1;
    INIReader reader(file);
    if (reader.ParseError() != 0) return 1;
    if (!reader.HasSection(kSection)) return 2;
    long count = reader.GetInteger(kSection, "NumberOfEntries", 0);
    if (count > INT32_MAX) count = INT32_MAX;
    if (count < INT32_MIN) count = INT32_MIN;
    if (count == 0) return 3;

    // In increasing order, each number once: the same entries in the same
    // order as looking up every number from 1 to the count.
    std::vector<long> numbers;
    ini_parse(file.c_str(), note_entry_key, &numbers);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (long number : numbers) {
        if (number > count) break;
        std::string value = reader.Get(kSection, "File" + std::to_string(number), "");
        if (!value.empty()) playlist.filepath.push_back(std::move(value));
    }
    return 0;
}

}  // namespace Pls
