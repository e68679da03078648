// Local Ogg Vorbis files through Tremor, the integer decoder. Title and
// artist follow the links of a chained file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <tremor/ivorbisfile.h>

#include "formats/decoder.hpp"

class VorbisDecoder : public Decoder {
public:
    explicit VorbisDecoder(const char* filename);
    ~VorbisDecoder() override;

    bool AllowUpdateInfo() override;
    void UpdateInfo(metaInfo_t* Meta) override;
    void GetInfo(metaInfo_t* Meta) override;
    uint32_t Position() override;
    uint32_t Length() override;
    void Seek(uint32_t location) override;
    uint32_t Decode(void* buffer) override;
    uint32_t Samplerate() override;
    uint32_t Buffsize() override;
    int Channels() override;
    bool OggChannelOrder() override { return true; }

private:
    // 16-bit values written, or the library's negative error code.
    uint64_t fillVorbisBuffer(char* bufferOut);

    OggVorbis_File vorbisFile;
    vorbis_info* vi = nullptr;
    // Ours until ov_open takes it; from then on released with vorbisFile.
    FILE* f = nullptr;
    // Set once ov_open succeeded, so the destructor knows who closes f.
    bool streamOpen = false;
    const size_t buffSize = 32768;
};

// 0 for an Ogg Vorbis file, -1 when it cannot be opened, else the library's
// negative code.
int isVorbis(const char* in);
