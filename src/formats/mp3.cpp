#include "formats/mp3.hpp"

#include <sys/types.h>

#include <mpg123.h>

#include "debug.hpp"

static_assert(sizeof(off_t) == 8, "the MP3 reader needs 64-bit file offsets");

// The library's reader hooks; `file` is the borrowed byte source.
static mpg123_ssize_t replace_read(void* file, void* buffer, size_t length) {
    return static_cast<mpg123_ssize_t>(static_cast<FileTransport*>(file)->f_read(buffer, 1, static_cast<int64_t>(length)));
}

// A failed seek tells the library the source cannot seek (network streams).
static off_t replace_lseek(void* file, off_t to, int whence) {
    FileTransport* source = static_cast<FileTransport*>(file);
    if (source->f_seek(to, whence) < 0)
        return -1;
    return static_cast<off_t>(source->f_tell());
}

Mp3Decoder::Mp3Decoder(FileTransport* ftrans) : Decoder("Mp3") {
    if (mpg123_init() != MPG123_OK)
        return;

    int err = MPG123_OK;
    mh = mpg123_new(nullptr, &err);
    if (mh == nullptr) {
        DEBUG("Error: %s\n", mpg123_plain_strerror(err));
        return;
    }

    mpg123_replace_reader_handle(mh, replace_read, replace_lseek, nullptr);
    if (mpg123_open_handle(mh, ftrans) != MPG123_OK) {
        DEBUG("Trouble with mpg123: %s\n", mpg123_strerror(mh));
        return;
    }

    long reportedRate = 0;
    int encoding = 0;
    if (mpg123_getformat(mh, &reportedRate, &channels, &encoding) != MPG123_OK) {
        DEBUG("Trouble with mpg123: %s\n", mpg123_strerror(mh));
        return;
    }
    rate = static_cast<int32_t>(reportedRate);

    // Keep the format of the stream's start for the whole track: the audio
    // channel is set up once from it.
    mpg123_format_none(mh);
    mpg123_format(mh, reportedRate, channels, encoding);

    buffSize = 16 * mpg123_outblock(mh);
    mIsInit = true;
}

Mp3Decoder::~Mp3Decoder() {
    if (mh != nullptr) {
        mpg123_close(mh);
        mpg123_delete(mh);
    }
    mpg123_exit();
    mIsInit = false;
}

void Mp3Decoder::GetInfo(metaInfo_t* Meta) {
    if (mpg123_meta_check(mh) & MPG123_ID3) {
        mpg123_id3v2* v2 = nullptr;
        if (mpg123_id3(mh, nullptr, &v2) == MPG123_OK && v2 != nullptr && v2->artist != nullptr &&
            mpg123_strlen(v2->artist, 1) != 0) {
            Meta->Artist = v2->artist->p;
            return;
        }
    }
    Meta->Artist = "(No Author-Mp3)";
}

uint32_t Mp3Decoder::Position() {
    return static_cast<uint32_t>(mpg123_tell(mh));
}

uint32_t Mp3Decoder::Length() {
    return static_cast<uint32_t>(mpg123_length(mh));
}

void Mp3Decoder::Seek(uint32_t location) {
    int64_t total = mpg123_length(mh);
    if (static_cast<int64_t>(location) <= total)
        mpg123_seek(mh, static_cast<off_t>(location), SEEK_SET);
}

uint32_t Mp3Decoder::Decode(void* buffer) {
    size_t done = 0;
    mpg123_read(mh, buffer, buffSize, &done);
    return static_cast<uint32_t>(done / 2);
}

uint32_t Mp3Decoder::Samplerate() {
    return static_cast<uint32_t>(rate);
}

uint32_t Mp3Decoder::Buffsize() {
    return static_cast<uint32_t>(buffSize);
}

int Mp3Decoder::Channels() {
    return channels;
}
