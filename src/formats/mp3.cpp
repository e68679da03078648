#include "formats/mp3.hpp"

#include <sys/types.h>

#include <mpg123.h>

#include "debug.hpp"

static_assert(sizeof(off_t) == 8, "the MP3 reader needs 64-bit file offsets");

// The library reads an ID3v2 tag whole into memory before it parses it, so
// a tag that claims more than this is skipped, artist and all: ordinary tags
// are far smaller, and the console has little memory to spare.
static constexpr uint32_t kMaxTagBytes = 1024 * 1024;

// Where a stream's first frame is looked for, at most this far in and in
// steps of this size, so that a slow station is not waited on for more than
// the first frames: a few of the largest frames fit.
static constexpr size_t kMaxLookAhead = 16 * 1024;
static constexpr size_t kLookAheadStep = 1024;

// The library's reader hooks; `handle` is the decoder's Source.
static mpg123_ssize_t replace_read(void* handle, void* buffer, size_t length) {
    Mp3Decoder::Source* source = static_cast<Mp3Decoder::Source*>(handle);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t given = 0;
    while (given < length && source->headRead < source->head.size()) out[given++] = source->head[source->headRead++];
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

// Reads up to `length` more bytes of the source into its head; false when
// none came.
static bool readAhead(Mp3Decoder::Source* source, size_t length) {
    const size_t had = source->head.size();
    source->head.resize(had + length);
    int64_t got = source->file->f_read(source->head.data() + had, 1, static_cast<int64_t>(length));
    source->head.resize(had + static_cast<size_t>(got > 0 ? got : 0));
    return got > 0;
}

static bool startsWithTag(const std::vector<unsigned char>& h) {
    return h.size() >= 3 && h[0] == 'I' && h[1] == 'D' && h[2] == '3';
}

// The size that an ID3v2 header at the start of the data claims, 0 without one.
static uint32_t claimedTagSize(Mp3Decoder::Source* source) {
    readAhead(source, 10);
    // A source that cannot go back hands the bytes over through the reader.
    if (source->file->f_seek(0, SEEK_SET) != 0)
        source->seekable = false;
    const std::vector<unsigned char>& h = source->head;
    uint32_t claimed = 0;
    if (h.size() == 10 && startsWithTag(h))
        claimed = ((uint32_t(h[6] & 0x7f) << 21) | (uint32_t(h[7] & 0x7f) << 14) | (uint32_t(h[8] & 0x7f) << 7) | (h[9] & 0x7f)) + 10;
    if (source->seekable)
        source->head.clear();
    return claimed;
}

// A listener joins a stream at whatever byte the server has reached, and
// bytes before its first frame can look like a header. Reading straight on,
// as it must on a source that cannot go back, the library takes the first
// such header, and the format it reports holds for the whole stream. Where
// it holds the bytes itself, it accepts a header only once the next one
// follows where the first says. So a second handle is fed the start of the
// stream until it finds a frame confirmed that way, and the bytes before
// that frame are passed over. A stream that starts with a tag starts at its
// beginning; one without a confirmed frame is handed over whole, as it came.
static void skipToFirstFrame(Mp3Decoder::Source* source) {
    if (startsWithTag(source->head))
        return;
    int err = MPG123_OK;
    mpg123_handle* probe = mpg123_new(nullptr, &err);
    if (probe == nullptr)
        return;
    mpg123_param(probe, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // A free-format header states no size, and the library takes the
    // distance to the next matching bytes for it: a false one would confirm
    // itself. A size no frame has keeps such headers out; the library proper
    // cannot play free format without looking ahead either.
    mpg123_param(probe, MPG123_FREEFORMAT_SIZE, 0, 0);
    // The encoder's info frame is a frame like any other here: passed over,
    // the library proper would not learn how much of the start and end is
    // padding.
    mpg123_param(probe, MPG123_ADD_FLAGS, MPG123_IGNORE_INFOFRAME, 0);
    if (mpg123_open_feed(probe) == MPG123_OK) {
        size_t fed = 0;
        for (;;) {
            if (fed < source->head.size())
                mpg123_feed(probe, source->head.data() + fed, source->head.size() - fed);
            fed = source->head.size();
            long rate = 0;
            int channels = 0, encoding = 0;
            const int result = mpg123_getformat(probe, &rate, &channels, &encoding);
            if (result == MPG123_OK) {
                const off_t at = mpg123_framepos(probe);
                if (at >= 0 && static_cast<size_t>(at) < source->head.size())
                    source->headRead = static_cast<size_t>(at);
                break;
            }
            if (result != MPG123_NEED_MORE || fed >= kMaxLookAhead || !readAhead(source, kLookAheadStep))
                break;
        }
    }
    mpg123_delete(probe);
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
    if (!source.seekable)
        skipToFirstFrame(&source);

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
