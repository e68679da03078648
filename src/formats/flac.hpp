// Native FLAC files through libFLAC's file decoder, one FLAC frame per Decode.
#pragma once

#include <FLAC/stream_decoder.h>

#include "formats/decoder.hpp"
#include "formats/flac_callbacks/flac_callbacks.hpp"

class FlacDecoder : public Decoder {
public:
    explicit FlacDecoder(const char* path);
    ~FlacDecoder() override;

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
    FLAC__StreamDecoder* dFlac;
    callback_info* cFlac;
    // The record knows no position, so the decoder counts: `position` is the
    // frame the next Decode starts from, except right after a seek, when the
    // library first skips the `skipped` frames left of the FLAC frame that
    // holds the target (handed over during the seek and never played).
    uint64_t position;
    uint64_t skipped;
};
