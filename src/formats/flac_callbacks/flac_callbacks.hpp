// The glue between libFLAC's file decoder and FlacDecoder: a scratch record
// through which the library's callbacks hand FLAC frames to the decode step,
// converted to signed 16-bit interleaved samples as they arrive.
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>

struct callback_info {
    static const unsigned capacity = 65536;  // values, all channels together

    unsigned int bits_per_sample = 0;
    unsigned int sample_rate = 0;
    unsigned int channels = 0;
    unsigned long total_samples = 0;  // low 32 bits; 0 when the stream does not state it
    unsigned int max_blocksize = 0;   // the largest block the stream says it holds
    // The speakers that a WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment names;
    // 0 without one.
    uint32_t channel_mask = 0;
    // Where the next value goes in the decode step's output. Null outside a
    // decode step: what a seek hands over is counted but never played.
    int16_t* write_pointer = nullptr;
    unsigned int samples_used = 0;  // values handed over since the last clear
    // A frame larger than the stream's stated largest block that did not fit
    // behind the values already in the output: it opens the next decode step,
    // so nothing is dropped and nothing is written past the output.
    int16_t held[capacity];
    unsigned int held_count = 0;

    // Forgets what was handed over, the held frame included.
    void clear();
};

FLAC__StreamDecoderWriteStatus write_callback(const FLAC__StreamDecoder* decoder, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* client_data);
void metadata_callback(const FLAC__StreamDecoder* decoder, const FLAC__StreamMetadata* metadata, void* client_data);
void error_callback(const FLAC__StreamDecoder* decoder, FLAC__StreamDecoderErrorStatus status, void* client_data);

// Decodes FLAC frames into `out`, which holds callback_info::capacity values,
// until it holds enough to outlast the DSP's refill (see flac.hpp), the
// stream ends or a step fails; returns the number of values written (0 at
// the end of the stream or when the first step fails).
int FLAC_decode(FLAC__StreamDecoder* decoder, callback_info* info, int16_t* out);

// Brings `count` right-aligned samples of `bits` significant bits to 16 bits,
// without rounding or dither.
void convertBuffersGeneric(const int32_t* src, int16_t* dst, unsigned count, unsigned bits);
