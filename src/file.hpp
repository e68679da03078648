// File utilities and the detection of a path's file kind.
#pragma once

#include <string>

enum FILE_audioformat {
    FILE_WAV = 1,
    FILE_FLAC = 2,
    FILE_VORBIS = 3,
    FILE_OPUS = 4,
    FILE_MP3 = 5,
    FILE_MIDI = 6,
    FMT_NETWORK = 7,
};

namespace File {
int Exists(const std::string& filepath);
int Copy(const std::string& filein, const std::string& fileout);
int Move(const std::string& filein, const std::string& fileout);
// The text after the last "." of a name or path, or the whole of it when it
// has none.
std::string Extension(const std::string& name);
// The kind of a path or stream address: a FILE_audioformat, 0 when the file
// cannot be opened, -1 when it is not recognised.
int GetFileType(const std::string& filename);
}  // namespace File
