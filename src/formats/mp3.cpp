#include "formats/mp3.hpp"

#include <sys/types.h>

#include <mpg123.h>

#include "debug.hpp"

static_assert(sizeof(off_t) == 8, "the MP3 reader needs 64-bit file offsets");

// The library reads an ID3v2 tag whole into memory before it parses it, so
// a tag that claims more than this is skipped, artist and all: ordinary tags
// are far smaller, and the console has little memory to spare.
static constexpr uint32_t kMaxTagBytes = 1024 * 1024;

// The library's reader hooks; `handle` is the decoder's Source.
static mpg123_ssize_t replace_read(void* handle, void* buffer, size_t length) {
    Mp3Decoder::Source* source = static_cast<Mp3Decoder::Source*>(handle);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t given = 0;
    while (given < length && source->headRead < source->headLength) out[given++] = source->head[source->headRead++];
    if (given == length)
        return static_cast<mpg123_ssize_t>(given);
    int64_t got = source->file->f_read(out + given, 1, static_cast<int64_t>(length - given));
    if (got < 0)
        return given > 0 ? static_cast<mpg123_ssize_t>(given) : -1;
    return static_cast<mpg123_ssize_t>(given + static_cast<size_t>(got));
}

// A failed seek tells the library the source cannot seek (network streams).
static off_t replace_lseek(void* handle, off_t to, int whence) {
    FileTransport* file = static_cast<Mp3Decoder::Source*>(handle)->file;
    if (file->f_seek(to, whence) < 0)
        return -1;
    return static_cast<off_t>(file->f_tell());
}

// The size that an ID3v2 header at the start of the data claims, 0 without one.
static uint32_t claimedTagSize(Mp3Decoder::Source* source) {
    int64_t got = source->file->f_read(source->head, 1, sizeof source->head);
    if (got < 0)
        got = 0;
    // A source that cannot go back hands the bytes over through the reader.
    if (source->file->f_seek(0, SEEK_SET) != 0)
        source->headLength = static_cast<size_t>(got);
    const unsigned char* h = source->head;
    if (got < 10 || h[0] != 'I' || h[1] != 'D' || h[2] != '3')
        return 0;
    uint32_t size = (uint32_t(h[6] & 0x7f) << 21) | (uint32_t(h[7] & 0x7f) << 14) | (uint32_t(h[8] & 0x7f) << 7) | (h[9] & 0x7f);
    return size + 10;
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

    // The library's own printouts would go to standard error; what matters
    // reaches the debug log through the results below.
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    source.file = ftrans;
    if (claimedTagSize(&source) > kMaxTagBytes)
        mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_SKIP_ID3V2, 0);

    mpg123_replace_reader_handle(mh, replace_read, replace_lseek, nullptr);
    if (mpg123_open_handle(mh, &source) != MPG123_OK) {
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
    // The artist comes from the tag at the start; a tag later in a stream,
    // of any claimed size, is never read.
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_SKIP_ID3V2, 0);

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
    int result = mpg123_read(mh, buffer, buffSize, &done);
    if (result != MPG123_OK && result != MPG123_DONE && result != MPG123_NEW_FORMAT)
        DEBUG("Trouble with mpg123: %s\n", mpg123_strerror(mh));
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
