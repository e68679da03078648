/*
 * Provides the file operations behind settings saves, log rotation and format detection. An
 * overwrite goes through a temporary file: Create opens the path TempName gives, the caller fills
 * the stream, and Replace syncs it and renames it over the target, as Copy does. GetFileType
 * checks for a URL prefix first, then the leading bytes, and consults the extension only for mp3.
 */
#include "file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "debug.hpp"
#include "formats/opus.hpp"
#include "formats/vorbis.hpp"

int File::Exists(const std::string& filepath) {
    FILE* fp = fopen(filepath.c_str(), "r");
    if (!fp) return 0;
    fclose(fp);
    return 1;
}

// Returns 1 when the source cannot be opened, 2 when the temporary file cannot be created and 3
// when reading, writing or replacing fails; after any of these fileout is as it was.
int File::Copy(const std::string& filein, const std::string& fileout) {
    FILE* in = fopen(filein.c_str(), "r");
    if (!in) return 1;
    FILE* out = Create(TempName(fileout));
    if (!out) {
        fclose(in);
        return 2;
    }
    // The whole file, zero bytes included, in blocks.
    char buf[8192];
    size_t n;
    bool written = true;
    while (written && (n = fread(buf, 1, sizeof buf, in)) > 0) written = fwrite(buf, 1, n, out) == n;
    // fread gives 0 both at the end and on an error, so a failed read must be told apart here or a
    // cut-short copy would replace the target.
    written = written && !ferror(in);
    fclose(in);
    return Replace(out, fileout, written) == 0 ? 0 : 3;
}

std::string File::TempName(const std::string& path) { return path + ".new"; }

// Mode "x" refuses an existing path, so a leftover is removed first; lstat makes that the link
// itself, not its target.
FILE* File::Create(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) remove(path.c_str());
    return fopen(path.c_str(), "w+x");
}

// Takes over `out`, which must be open on TempName(path), and closes it whatever the outcome.
int File::Replace(FILE* out, const std::string& path, bool written, const std::string& keepAs) {
    // Data still in the card's cache is lost with the power: a rename that
    // reaches the card before the data would leave an empty file there.
    bool ok = written && fflush(out) == 0 && fsync(fileno(out)) == 0;
    // fclose stands first so that it runs even when `ok` is already false.
    ok = fclose(out) == 0 && ok;
    // A file kept aside that has meanwhile gone is nothing to keep. Should
    // the run stop between the two renames, start-up finds the new file
    // alone and puts it in place.
    if (ok && !keepAs.empty()) ok = rename(path.c_str(), keepAs.c_str()) == 0 || errno == ENOENT;
    const std::string temp = TempName(path);
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        remove(temp.c_str());
        return 1;
    }
    // Syncing the folder pushes out the rename itself; for "/3ds/a.json" that is "/3ds/".
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = open(folder.c_str(), O_RDONLY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return 0;
}

int File::Move(const std::string& filein, const std::string& fileout) {
    if (!Exists(filein)) return 1;
    if (Exists(fileout)) remove(fileout.c_str());
    return rename(filein.c_str(), fileout.c_str()) == 0 ? 0 : 2;
}

std::string File::Extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

namespace {
bool startsWith(const unsigned char* magic, size_t have, const char* text, size_t len) {
    return have >= len && memcmp(magic, text, len) == 0;
}
}  // namespace

// Gives 0 for a file that cannot be opened and -1 for unrecognised content.
int File::GetFileType(const std::string& filename) {
    if (filename.compare(0, 7, "http://") == 0 || filename.compare(0, 8, "https://") == 0) return FMT_NETWORK;

    FILE* fp = fopen(filename.c_str(), "r");
    const std::string extension = Extension(filename);
    DEBUG("Extension: %s\n", extension.c_str());
    if (!fp) {
        DEBUG("Could not open %s. Please make sure file exists.\n", filename.c_str());
        return 0;
    }
    unsigned char magic[16];
    size_t have = fread(magic, 1, sizeof magic, fp);
    fclose(fp);

    if (startsWith(magic, have, "RIFF", 4)) return FILE_WAV;
    if (startsWith(magic, have, "fLaC", 4)) return FILE_FLAC;
    if (startsWith(magic, have, "OggS", 4)) {
        if (isVorbis(filename.c_str()) == 0) return FILE_VORBIS;
        if (isOpus(filename.c_str()) == 0) return FILE_OPUS;
        return -1;
    }
    // Compares three letters, ignoring case, so "MP3" matches; a RIFF file named .mp3 has already
    // returned as FILE_WAV.
    if (extension.size() >= 3 && strncasecmp(extension.c_str(), "mp3", 3) == 0) return FILE_MP3;
    if (startsWith(magic, have, "MThd", 4)) return FILE_MIDI;
    if (startsWith(magic, have, "HMI-MIDISONG", 12)) return FILE_MIDI;
    if (startsWith(magic, have, "HMIMIDIP", 8)) return FILE_MIDI;
    if (startsWith(magic, have, "MUS", 3)) return FILE_MIDI;
    // "XDIRINFO" fills bytes 8 to 15, hence the need for all 16.
    if (startsWith(magic, have, "FORM", 4)) return have >= 16 && memcmp(magic + 8, "XDIRINFO", 8) == 0 ? FILE_MIDI : -1;
    return -1;
}
