/*
 * Decodes WAV files into interleaved 16-bit values, handing out up to 16384 at a time. The
 * constructor opens the file and marks the decoder started only if the container and channel count
 * are accepted. Decode pulls whole frames through ReadFrames and keeps the tail of a split frame
 * for its next call. Seek drops that tail, and both keep the value counter from which Position is
 * derived.
 */
#include "formats/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

// The channel mask that libsndfile's channel map of a file stands for: 0
// when the file names no speaker for some channel, or names its speakers in
// an order that no mask gives (a mask's channels go from its lowest bit up).
static uint32_t maskOfMap(SNDFILE* file, int channels) {
    // libsndfile's speakers in the order of the mask's bits.
    static const int bits[] = {SF_CHANNEL_MAP_LEFT,
                               SF_CHANNEL_MAP_RIGHT,
                               SF_CHANNEL_MAP_CENTER,
                               SF_CHANNEL_MAP_LFE,
                               SF_CHANNEL_MAP_REAR_LEFT,
                               SF_CHANNEL_MAP_REAR_RIGHT,
                               SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER,
                               SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER,
                               SF_CHANNEL_MAP_REAR_CENTER,
                               SF_CHANNEL_MAP_SIDE_LEFT,
                               SF_CHANNEL_MAP_SIDE_RIGHT,
                               SF_CHANNEL_MAP_TOP_CENTER,
                               SF_CHANNEL_MAP_TOP_FRONT_LEFT,
                               SF_CHANNEL_MAP_TOP_FRONT_CENTER,
                               SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
                               SF_CHANNEL_MAP_TOP_REAR_LEFT,
                               SF_CHANNEL_MAP_TOP_REAR_CENTER,
                               SF_CHANNEL_MAP_TOP_REAR_RIGHT};
    std::vector<int> map(static_cast<size_t>(channels));
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) != SF_TRUE)
        return 0;
    uint32_t mask = 0;
    for (int speaker : map) {
        const int* at = std::find(std::begin(bits), std::end(bits), speaker);
        if (at == std::end(bits)) return 0;
        const uint32_t bit = 1u << (at - bits);
        // A mask is smaller than twice its highest bit, so this one test catches both a repeated
        // speaker and one out of order. Left then right gives 1, then 3; right then left has mask
        // 2 when bit 1 arrives and ends in 0.
        if (bit <= mask) return 0;
        mask |= bit;
    }
    return mask;
}

WavDecoder::WavDecoder(const char* path)
    : Decoder("Wave"), buffSize(16384), pWav(nullptr), channelMask(0), pending(0) {
    // libsndfile wants the format field zeroed before a file is opened for reading.
    memset(&wavInfo, 0, sizeof wavInfo);
    pWav = sf_open(path, SFM_READ, &wavInfo);
    wavprogress = 0;
    // The file-kind detection sends only "RIFF" files here; libsndfile also
    // reads other containers, which this decoder does not take.
    const int type = wavInfo.format & SF_FORMAT_TYPEMASK;
    if (pWav && type != SF_FORMAT_WAV && type != SF_FORMAT_WAVEX) {
        sf_close(pWav);
        pWav = nullptr;
    }
    if (pWav && wavInfo.channels >= 1) {
        frame.resize(wavInfo.channels);
        channelMask = maskOfMap(pWav, wavInfo.channels);
        const int sub = wavInfo.format & SF_FORMAT_SUBMASK;
        // ReadFrames is asked either for frames that fit in buffSize values or for a single frame,
        // and this size holds both. The vector staying empty is also what selects the direct
        // 16-bit read.
        if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) floats.resize(buffSize + wavInfo.channels);
        mIsInit = true;
    }
}

WavDecoder::~WavDecoder() {
    if (pWav) sf_close(pWav);
    pWav = nullptr;
    mIsInit = false;
}

void WavDecoder::GetInfo(metaInfo_t* Meta) { Meta->Artist = "(No Author-Wav)"; }

// Counts frames, rounded down when a read ended inside one: 16384 values of three channels give
// 5461.
uint32_t WavDecoder::Position() { return wavprogress / static_cast<uint32_t>(wavInfo.channels); }

uint32_t WavDecoder::Length() { return static_cast<uint32_t>(wavInfo.frames); }

void WavDecoder::Seek(uint32_t location) {
    if (location > Length()) return;
    const uint64_t index = static_cast<uint64_t>(location) * wavInfo.channels;
    sf_seek(pWav, static_cast<sf_count_t>(location), SEEK_SET);
    // The waiting values belong to the old position and would otherwise be played first after the
    // jump.
    pending = 0;
    wavprogress = static_cast<uint32_t>(index);
}

size_t WavDecoder::ReadFrames(int16_t* out, size_t frames) {
    if (floats.empty()) {
        sf_count_t got = sf_readf_short(pWav, out, static_cast<sf_count_t>(frames));
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
    sf_count_t got = sf_readf_double(pWav, floats.data(), static_cast<sf_count_t>(frames));
    if (got <= 0) return 0;
    const size_t values = static_cast<size_t>(got) * frame.size();
    for (size_t i = 0; i < values; ++i) {
        // 0.5 becomes 16384, while 1.0 becomes 32768 and is clamped to 32767 instead of wrapping
        // to a negative sample.
        long v = lrint(floats[i] * 32768.0);
        out[i] = static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
    }
    return static_cast<size_t>(got);
}

// Returns the number of values written, 0 at the end of the data. With three channels, the first
// call takes 5461 frames plus one value and leaves two pending; the second delivers those, 5460
// frames and two values, leaving one; the third ends exactly on a frame.
uint32_t WavDecoder::Decode(void* buffer) {
    int16_t* out = static_cast<int16_t*>(buffer);
    const size_t channels = frame.size();
    size_t count = std::min(pending, buffSize);
    memcpy(out, frame.data() + channels - pending, count * sizeof(int16_t));
    pending -= count;

    const size_t whole = (buffSize - count) / channels;
    const size_t got = whole > 0 ? ReadFrames(out + count, whole) : 0;
    count += got * channels;

    const size_t room = buffSize - count;
    // A short read means the data has ended, so no further frame is tried. Here room is less than
    // one frame, and it is 0 while older values are still pending, so they are not overwritten.
    if (got == whole && room > 0 && ReadFrames(frame.data(), 1) == 1) {
        memcpy(out + count, frame.data(), room * sizeof(int16_t));
        count += room;
        pending = channels - room;
    }
    wavprogress += static_cast<uint32_t>(count);
    return static_cast<uint32_t>(count);
}

uint32_t WavDecoder::Samplerate() { return static_cast<uint32_t>(wavInfo.samplerate); }

uint32_t WavDecoder::Buffsize() { return static_cast<uint32_t>(buffSize); }

int WavDecoder::Channels() { return wavInfo.channels; }

uint32_t WavDecoder::ChannelMask() { return channelMask; }
