// M3U playlists: one entry per line; comments and directives are skipped.
#pragma once

#include <string>

#include "settings.hpp"

// An M3U file larger than this is refused like one that cannot be opened.
// It would hold some ten thousand entries of full paths, more than any real
// playlist, while a file of short lines costs the entries' memory many times
// over its size.
constexpr long M3U_MAX_FILE_BYTES = 1024 * 1024;

namespace M3u {

// Replaces the playlist's entries with the file's: 0 when read, 1 when it
// cannot be opened or is larger than M3U_MAX_FILE_BYTES (the playlist is
// then empty).
int Parse(const std::string& file, playlist_t& playlist);

}  // namespace M3u
