/*
 * Plays Ogg Opus by letting opusfile pull bytes from a borrowed transport through four callbacks,
 * while Decode loops over the library until one output buffer is full or the stream ends. Tag
 * queries ask for the link being played, so UpdateInfo can pick up a new title when a chained
 * stream moves on. The tag rules and the file probe need no decoder instance, and the Vorbis
 * decoder uses the same tag rules.
 */
#include "formats/opus.hpp"

#include <algorithm>

#include <opusfile.h>

#include "debug.hpp"

// The library hands each callback the borrowed byte source as its stream.
static int opus_callback_read(void* _stream, unsigned char* _ptr, int _nbytes) {
    return static_cast<int>(static_cast<FileTransport*>(_stream)->f_read(_ptr, 1, _nbytes));
}

// A network source never seeks, so the library treats it as unseekable.
static int opus_callback_seek(void* _stream, opus_int64 _offset, int _whence) {
    int result = static_cast<FileTransport*>(_stream)->f_seek(_offset, _whence);
    return result < 0 ? -1 : result;
}

static opus_int64 opus_callback_tell(void* _stream) {
    return static_cast<FileTransport*>(_stream)->f_tell();
}

// The byte source belongs to the playback engine.
static int opus_callback_close(void* _stream) {
    (void)_stream;
    // op_free calls this too, so the transport is still open after the decoder is gone.
    return 0;
}

static const OpusFileCallbacks transport_callbacks = {opus_callback_read, opus_callback_seek, opus_callback_tell,
                                                      opus_callback_close};

void applyOggTags(const char* title, const char* artist, const char* placeholder, metaInfo_t* Meta) {
    if (title != nullptr)
        Meta->Title = title;
    if (artist != nullptr)
        Meta->Artist = artist;
    // Checked last, so an artist already in the record outlives a link that brings only a title.
    if (Meta->Artist.empty())
        Meta->Artist = placeholder;
}

bool oggTitleChanged(const char* title, const metaInfo_t* Meta) {
    return title != nullptr && Meta->Title != title;
}

// Tag names match in any case; a link without a tag set counts as untagged.
static const char* firstTag(const OpusTags* tags, const char* name) {
    return tags != nullptr ? opus_tags_query(tags, name, 0) : nullptr;
}

static void ProcessInfo(const OpusTags* comment, metaInfo_t* Meta) {
    applyOggTags(firstTag(comment, "title"), firstTag(comment, "artist"), "(No Author-Opus)", Meta);
}

OpusDecoder::OpusDecoder(FileTransport* transport) : Decoder("Opus") {
    int err = 0;
    opusFile = op_open_callbacks(transport, &transport_callbacks, nullptr, 0, &err);
    if (opusFile == nullptr) {
        DEBUG("Opusfile errored with %d\n", err);
        return;
    }
    if (op_current_link(opusFile) >= 0)
        mIsInit = true;
}

OpusDecoder::~OpusDecoder() {
    if (opusFile != nullptr)
        op_free(opusFile);
    mIsInit = false;
}

bool OpusDecoder::AllowUpdateInfo() {
    return true;
}

void OpusDecoder::UpdateInfo(metaInfo_t* Meta) {
    const OpusTags* tags = op_tags(opusFile, -1);
    if (oggTitleChanged(firstTag(tags, "title"), Meta))
        ProcessInfo(tags, Meta);
}

void OpusDecoder::GetInfo(metaInfo_t* Meta) {
    ProcessInfo(op_tags(opusFile, -1), Meta);
}

uint32_t OpusDecoder::Position() {
    return static_cast<uint32_t>(op_pcm_tell(opusFile));
}

uint32_t OpusDecoder::Length() {
    return static_cast<uint32_t>(op_pcm_total(opusFile, -1));
}

void OpusDecoder::Seek(uint32_t location) {
    // An unseekable source gives a negative total; compared as signed, it is below any location,
    // so no seek is tried.
    int64_t total = op_pcm_total(opusFile, -1);
    if (static_cast<int64_t>(location) <= total)
        op_pcm_seek(opusFile, location);
}

uint32_t OpusDecoder::Decode(void* buffer) {
    uint64_t filled = fillOpusBuffer(static_cast<int16_t*>(buffer));
    // Error codes travel in the unsigned result; the cast brings the sign back, and a failure
    // reads as 0 values, like the end of the stream.
    if (static_cast<int64_t>(filled) < 0)
        return 0;
    return static_cast<uint32_t>(filled);
}

uint32_t OpusDecoder::Samplerate() {
    return 48000;
}

uint32_t OpusDecoder::Buffsize() {
    return static_cast<uint32_t>(buffSize);
}

int OpusDecoder::Channels() {
    return 2;
}

uint64_t OpusDecoder::fillOpusBuffer(int16_t* bufferOut) {
    // 11520 values are 120 ms of 48 kHz stereo, the most one library call gives.
    size_t toRead = buffSize;
    uint64_t valuesRead = 0;
    while (toRead > 0) {
        // A call gives at most one packet, counted in frames per channel. With 20 ms packets,
        // starting on a packet boundary, that is 960 frames or 1920 values: 17 calls fill 32640,
        // and the 18th has room for only 128 values, the library keeping the rest for the next
        // call.
        int frames = op_read_stereo(opusFile, bufferOut, static_cast<int>(std::min<size_t>(toRead, 11520)));
        if (frames < 0)
            return static_cast<uint64_t>(static_cast<int64_t>(frames));
        if (frames == 0)
            break;
        size_t values = 2 * static_cast<size_t>(frames);
        valuesRead += values;
        toRead -= values;
        bufferOut += values;
    }
    return valuesRead;
}

int isOpus(const char* in) {
    int err = 0;
    // The library opens the file itself, so op_free also closes it; on success err is 0.
    OggOpusFile* file = op_test_file(in, &err);
    if (file != nullptr)
        op_free(file);
    return err;
}
