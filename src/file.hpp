// File utilities and the detection of a path's file kind.
#pragma once

#include <cstdio>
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
// Copies filein to fileout through TempName(fileout), which replaces fileout
// only once it is whole: 0 copied; 1 filein cannot be opened; 2 the
// temporary file cannot be created; 3 a read, write, flush or close failed.
// Unless it returns 0, fileout is as it was and nothing is left behind.
int Copy(const std::string& filein, const std::string& fileout);
// The name a file is written under before it replaces `path`.
std::string TempName(const std::string& path);
// A new, empty file at `path`, open for reading and writing, or null. What a
// cut run or anything else left at that name (a file, a link, a FIFO) is
// removed first, unless it is a folder, and the file is made only if the
// name is then free: the writing never reaches a file that has another name
// as well, nor blocks on a FIFO.
FILE* Create(const std::string& path);
// Ends the writing of TempName(path) through `out`: when `written`, the file
// is flushed onto the card, closed and renamed over `path`, and the folder
// synced where the card allows; 0 then. Otherwise, or when a step fails, it
// is closed and removed, `path` stays as it was, and the result is 1.
// With `keepAs`, what stands at `path` is first renamed to `keepAs` (over
// whatever had that name) instead of being replaced; when that fails, so
// does the whole.
int Replace(FILE* out, const std::string& path, bool written, const std::string& keepAs = "");
int Move(const std::string& filein, const std::string& fileout);
// The text after the last "." of a name or path, or the whole of it when it
// has none.
std::string Extension(const std::string& name);
// The kind of a path or stream address: a FILE_audioformat, 0 when the file
// cannot be opened, -1 when it is not recognised.
int GetFileType(const std::string& filename);
}  // namespace File
