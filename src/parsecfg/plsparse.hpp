// PLS playlists: the "File<n>" keys of the section "playlist".
#pragma once

#include <string>

#include "settings.hpp"

namespace Pls {

// Replaces the playlist's entries with the file's: 0 read; 1 cannot be opened
// or malformed; 2 no section "playlist" with a key; 3 no usable
// "NumberOfEntries". The playlist is empty after any result but 0.
int Parse(const std::string& file, playlist_t& playlist);

}  // namespace Pls
