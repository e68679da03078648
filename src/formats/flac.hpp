// Native FLAC files through libFLAC's file decoder.
//
// One Decode may take several FLAC frames. The engine keeps two wave buffers,
// each filled by one Decode and refilled at most once per DSP frame, so a
// buffer must hold more than the DSP plays while the other one waits for its
// refill: two FLAC frames of a stream in blocks of 16 or 192 samples hold
// less than one DSP frame plays, and the channel would run dry in every
// frame. Each Decode therefore collects at least 8192 values and at least two
// DSP frames' worth of sample frames at the stream's rate (streams in blocks
// of 4096 still come one FLAC frame per stereo Decode), and takes a further
// FLAC frame only while the largest block the stream states still fits.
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
