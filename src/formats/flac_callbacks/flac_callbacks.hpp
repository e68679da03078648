// The glue between libFLAC's file decoder and FlacDecoder: a scratch record
// through which the library's callbacks hand one FLAC frame to the decode
// step, converted to signed 16-bit interleaved samples as it arrives.
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>

struct callback_info {
    static const unsigned capacity = 65536;  // values, all channels together

    unsigned int bits_per_sample = 0;
    unsigned int sample_rate = 0;
    unsigned int channels = 0;
    unsigned long total_samples = 0;  // low 32 bits; 0 when the stream does not state it
    // The speakers that a WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment names;
    // 0 without one.
    uint32_t channel_mask = 0;
    // Where the next value goes in the decode step's output. Null outside a
    // decode step: what a seek hands over is counted but never played.
    int16_t* write_pointer = nullptr;
    unsigned int samples_used = 0;  // values handed over since the last clear

    void clear();
};

FLAC__StreamDecoderWriteStatus write_callback(const FLAC__StreamDecoder* decoder, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* client_data);
void metadata_callback(const FLAC__StreamDecoder* decoder, const FLAC__StreamMetadata* metadata, void* client_data);
void error_callback(const FLAC__StreamDecoder* decoder, FLAC__StreamDecoderErrorStatus status, void* client_data);

// Decodes one FLAC frame into `out`, which holds callback_info::capacity
// values; returns the number of values written (0 at the end of the stream
// or on a failure).
int FLAC_decode(FLAC__StreamDecoder* decoder, callback_info* info, int16_t* out);

// Brings `count` right-aligned samples of `bits` significant bits to 16 bits,
// without rounding or dither.
void convertBuffersGeneric(const int32_t* src, int16_t* dst, unsigned count, unsigned bits);
