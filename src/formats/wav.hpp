// RIFF/WAVE files through libsndfile, which reads PCM of any width, IEEE
// float, A-law, mu-law and the two ADPCM kinds as signed 16-bit samples.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <vector>

#include "formats/decoder.hpp"

class WavDecoder : public Decoder {
public:
    explicit WavDecoder(const char* path);
    ~WavDecoder() override;

    void GetInfo(metaInfo_t* Meta) override;
    uint32_t Position() override;
    uint32_t Length() override;
    void Seek(uint32_t location) override;
    uint32_t Decode(void* buffer) override;
    uint32_t Samplerate() override;
    uint32_t Buffsize() override;
    int Channels() override;
    uint32_t ChannelMask() override;

private:
    // Reads up to `frames` whole frames as 16-bit values; returns the count.
    size_t ReadFrames(int16_t* out, size_t frames);

    const size_t buffSize;
    SNDFILE* pWav;
    uint32_t wavprogress;  // values delivered since construction or the last seek
    SF_INFO wavInfo;
    uint32_t channelMask;  // 0 when the file names no speakers
    // libsndfile reads whole frames only, while a read here may end inside
    // a frame (16384 values of three channels): the rest of that frame waits
    // here for the next read.
    std::vector<int16_t> frame;
    size_t pending;  // values of `frame` not yet delivered, at its end
    // libsndfile hands float data to 16-bit reads unscaled, so float files
    // are read as doubles and scaled here.
    std::vector<double> floats;
};
