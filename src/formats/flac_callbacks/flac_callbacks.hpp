// The glue between libFLAC's file decoder and FlacDecoder: a scratch record
// that the library's callbacks fill with one FLAC frame, and the decode step
// that turns that frame into signed 16-bit interleaved samples.
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>

struct callback_info {
    static const unsigned capacity = 65536;  // values, all channels together

    unsigned int bits_per_sample = 0;
    unsigned int sample_rate = 0;
    unsigned int channels = 0;
    unsigned long total_samples = 0;  // low 32 bits; 0 when the stream does not state it
    int32_t output_buffer[capacity];  // the current frame, interleaved by channel
    int32_t* write_pointer;
    unsigned int samples_used = 0;

    callback_info();
    void clear();
};

FLAC__StreamDecoderWriteStatus write_callback(const FLAC__StreamDecoder* decoder, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* client_data);
void metadata_callback(const FLAC__StreamDecoder* decoder, const FLAC__StreamMetadata* metadata, void* client_data);
void error_callback(const FLAC__StreamDecoder* decoder, FLAC__StreamDecoderErrorStatus status, void* client_data);

// Decodes one FLAC frame into `out`; returns the number of values written
// (0 at the end of the stream or on a failure).
int FLAC_decode(FLAC__StreamDecoder* decoder, callback_info* info, int16_t* out);

// Brings `count` right-aligned samples of `bits` significant bits to 16 bits,
// without rounding or dither.
void convertBuffersGeneric(const int32_t* src, int16_t* dst, unsigned count, unsigned bits);
