/*
 * Plays Ogg Vorbis from a local file: the constructor opens it and hands it to the library, whose
 * state then serves later queries, seeks and reads. Decode gathers library reads into one buffer
 * and turns the byte total into a count of 16-bit values. Title and artist go through the tag
 * rules shared with the Opus decoder.
 */
#include "formats/vorbis.hpp"

#include <algorithm>

#include "formats/opus.hpp"

// Comment names match in any case; a link without comments counts as untagged.
static const char* firstComment(vorbis_comment* comment, const char* name) {
    if (comment == nullptr)
        return nullptr;
    // The library's query takes a writable name.
    std::string tag(name);
    // The answer points into the comment record, not into tag, so it stays valid after tag is
    // destroyed.
    return vorbis_comment_query(comment, tag.data(), 0);
}

static void ProcessInfo(vorbis_comment* comment, metaInfo_t* Meta) {
    applyOggTags(firstComment(comment, "title"), firstComment(comment, "artist"), "(No Author-Vorbis)", Meta);
}

VorbisDecoder::VorbisDecoder(const char* filename) : Decoder("Vorbis") {
    f = fopen(filename, "rb");
    if (f == nullptr)
        return;
    // A failed open leaves the file with the caller, so streamOpen stays false and the destructor
    // closes f itself.
    if (ov_open(f, &vorbisFile, nullptr, 0) < 0)
        return;
    // From here the library's state owns f and closes it when cleared.
    streamOpen = true;
    vi = ov_info(&vorbisFile, -1);
    if (vi != nullptr)
        mIsInit = true;
}

VorbisDecoder::~VorbisDecoder() {
    if (streamOpen)
        ov_clear(&vorbisFile);
    else if (f != nullptr)
        fclose(f);
    mIsInit = false;
}

bool VorbisDecoder::AllowUpdateInfo() {
    return true;
}

void VorbisDecoder::UpdateInfo(metaInfo_t* Meta) {
    vorbis_comment* comment = ov_comment(&vorbisFile, -1);
    if (oggTitleChanged(firstComment(comment, "title"), Meta))
        ProcessInfo(comment, Meta);
}

void VorbisDecoder::GetInfo(metaInfo_t* Meta) {
    ProcessInfo(ov_comment(&vorbisFile, -1), Meta);
}

uint32_t VorbisDecoder::Position() {
    return static_cast<uint32_t>(ov_pcm_tell(&vorbisFile));
}

uint32_t VorbisDecoder::Length() {
    return static_cast<uint32_t>(ov_pcm_total(&vorbisFile, -1));
}

void VorbisDecoder::Seek(uint32_t location) {
    int64_t total = ov_pcm_total(&vorbisFile, -1);
    if (static_cast<int64_t>(location) <= total)
        ov_pcm_seek(&vorbisFile, location);
}

uint32_t VorbisDecoder::Decode(void* buffer) {
    uint64_t filled = fillVorbisBuffer(static_cast<char*>(buffer));
    // A negative library code comes back through the unsigned result and is reported as 0 values.
    if (static_cast<int64_t>(filled) < 0)
        return 0;
    return static_cast<uint32_t>(filled);
}

uint32_t VorbisDecoder::Samplerate() {
    return static_cast<uint32_t>(vi->rate);
}

uint32_t VorbisDecoder::Buffsize() {
    return static_cast<uint32_t>(buffSize);
}

int VorbisDecoder::Channels() {
    return vi->channels;
}

uint64_t VorbisDecoder::fillVorbisBuffer(char* bufferOut) {
    // One call fills at most buffSize bytes, half of the engine's buffer.
    size_t toRead = buffSize;
    uint64_t bytesRead = 0;
    while (toRead > 0) {
        int bitstream = 0;
        // A read may return less than asked, so the loop goes on until the buffer is full or 0
        // marks the end.
        long got = ov_read(&vorbisFile, bufferOut, static_cast<int>(std::min<size_t>(toRead, 4096)), &bitstream);
        if (got < 0)
            return static_cast<uint64_t>(static_cast<int64_t>(got));
        if (got == 0)
            break;
        bytesRead += static_cast<uint64_t>(got);
        toRead -= static_cast<size_t>(got);
        bufferOut += got;
    }
    // Samples are 16-bit, so a full 4096-byte read counts as 2048 values, or 1024 stereo frames.
    return bytesRead / 2;
}

int isVorbis(const char* in) {
    FILE* file = fopen(in, "r");
    if (file == nullptr)
        return -1;
    OggVorbis_File probe;
    // The test answers 0 for Vorbis and a negative code otherwise, and a failed test leaves the
    // file with the caller.
    int result = ov_test(file, &probe, nullptr, 0);
    // Once the test succeeded the library owns the file and clearing closes it.
    if (result == 0)
        ov_clear(&probe);
    else
        fclose(file);
    return result;
}
