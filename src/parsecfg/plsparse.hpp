// PLS playlists: the "File<n>" keys of the section "playlist".
#pragma once

#include <string>

#include "settings.hpp"

// A PLS file larger than this is refused like a malformed one. It would hold
// some ten thousand entries with a title and a length each, more than any
// real playlist, and the ini library keeps every key of a file at once.
constexpr long PLS_MAX_FILE_BYTES = 1024 * 1024;

namespace Pls {

// Replaces the playlist's entries with the file's: 0 read; 1 cannot be opened,
// malformed or larger than PLS_MAX_FILE_BYTES; 2 no section "playlist" with a
// key; 3 no usable "NumberOfEntries". The playlist is empty after any result
// but 0.
int Parse(const std::string& file, playlist_t& playlist);

}  // namespace Pls
