// The settings file "/3ds/orvanta/config.json" and station files, both JSON.
#pragma once

#include <string>

#include "settings.hpp"

namespace Cfg {

// Reads the settings file into `settings`: 0 when read, 1 when it cannot be
// read or parsed, is larger than 1 MiB or is not a JSON object (then
// `settings` is unchanged, and the next WriteJson to the same path keeps
// what stands there).
// Named playlists are appended to those already present.
int ParseSettings(const std::string& filepath, settings_t& settings);

// Writes the whole settings file: 0 only when all of it was written. The old
// file is replaced only then, so a failed save leaves it whole. A file that
// ParseSettings found at `outpath` but could not read is not replaced but
// renamed to KeptName(outpath) (over an older one) as the new file takes its
// name.
int WriteJson(const std::string& outpath, const settings_t& settings);

// The name under which a save keeps a settings file it could not read.
std::string KeptName(const std::string& path);

// Empties the patch-set path and the named playlists; theme and language stay.
void CleanSettings(settings_t& parsed_config);

// Reads a station file: 1 when it cannot be read or parsed, is larger than
// 1 MiB or is not a JSON object, else 0. `url` gets the station's address when the file holds one.
int ParseNC(const std::string& filepath, std::string& url);

}  // namespace Cfg
