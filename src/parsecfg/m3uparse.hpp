// M3U playlists: one entry per line; comments and directives are skipped.
#pragma once

#include <string>

#include "settings.hpp"

namespace M3u {

// Replaces the playlist's entries with the file's: 0 when read, 1 when it
// cannot be opened.
int Parse(const std::string& file, playlist_t& playlist);

}  // namespace M3u
