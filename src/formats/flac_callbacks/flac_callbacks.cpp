#include "formats/flac_callbacks/flac_callbacks.hpp"

#include <FLAC/metadata.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "debug.hpp"

namespace {

// Calls op(i) for i below count in runs of a fixed length, which the
// compiler turns into vector code at the usual optimisation level; the
// tail goes one at a time.
template <unsigned Run, typename Op>
inline void InRuns(unsigned count, Op op) {
    const unsigned whole = count & ~(Run - 1);
    for (unsigned i = 0; i < whole; i += Run)
        for (unsigned k = 0; k < Run; ++k) op(i + k);
    for (unsigned i = whole; i < count; ++i) op(i);
}

// Hands body the rule that brings one value of `bits` significant bits to
// 16 bits, so that the loops inside it see a fixed shift. The rule answers
// the 16-bit value in the low half of a 32-bit word: the loops then work on
// 32-bit lanes alone, which the compiler turns into vector code.
template <typename Body>
inline void WithRule(unsigned bits, Body body) {
    if (bits < 16) {
        const unsigned shift = 16 - bits;
        body([=](int32_t v) { return (static_cast<uint32_t>(v) << shift) & 0xFFFFu; });
    } else if (bits > 16) {
        const unsigned shift = bits - 16;
        body([=](int32_t v) { return static_cast<uint32_t>(v >> shift) & 0xFFFFu; });
    } else {
        body([](int32_t v) { return static_cast<uint32_t>(v) & 0xFFFFu; });
    }
}

// The common layout gets its own loop, each sample frame one 32-bit store
// with the left value in the low half (the console and the desktop are both
// little-endian). Its runs are written out rather than left to InRuns:
// pointers captured by a lambda lose their __restrict, and with it the
// vector code.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a sample frame is stored as one little-endian word");
template <typename Rule>
void InterleaveStereo(const int32_t* __restrict left, const int32_t* __restrict right, int16_t* __restrict out,
                      unsigned frames, Rule to16) {
    typedef uint32_t __attribute__((may_alias, aligned(2))) Word;
    Word* __restrict pairs = reinterpret_cast<Word*>(out);
    const unsigned whole = frames & ~7u;
    for (unsigned i = 0; i < whole; i += 8)
        for (unsigned k = 0; k < 8; ++k) pairs[i + k] = to16(left[i + k]) | to16(right[i + k]) << 16;
    for (unsigned i = whole; i < frames; ++i) pairs[i] = to16(left[i]) | to16(right[i]) << 16;
}

// Brings one FLAC frame of the library's per-channel arrays into `out` as
// interleaved 16-bit values.
void ConvertFrame(const FLAC__int32* const buffer[], int16_t* out, unsigned blocksize, unsigned channels,
                  unsigned bits) {
    if (channels == 1) {
        convertBuffersGeneric(buffer[0], out, blocksize, bits);
        return;
    }
    WithRule(bits, [=](auto to16) {
        if (channels == 2) {
            InterleaveStereo(buffer[0], buffer[1], out, blocksize, to16);
            return;
        }
        for (unsigned i = 0; i < blocksize; ++i)
            for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = static_cast<int16_t>(to16(buffer[c][i]));
    });
}

}  // namespace

void callback_info::clear() {
    samples_used = 0;
    held_count = 0;
    write_pointer = nullptr;
}

// The frame is converted straight into the decode step's output: one pass
// over the library's arrays instead of storing them and reading them again.
FLAC__StreamDecoderWriteStatus write_callback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* client_data) {
    callback_info* info = static_cast<callback_info*>(client_data);
    const unsigned channels = frame->header.channels;
    const unsigned blocksize = frame->header.blocksize;
    if (channels != info->channels || frame->header.sample_rate != info->sample_rate)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    const unsigned values = blocksize * channels;  // at most 65535 times 8
    // A frame that could never fit ends decoding rather than writing past
    // the output.
    if (values > callback_info::capacity) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    if (int16_t* out = info->write_pointer) {
        if (values > callback_info::capacity - info->samples_used) {
            ConvertFrame(buffer, info->held, blocksize, channels, info->bits_per_sample);
            info->held_count = values;
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }
        ConvertFrame(buffer, out, blocksize, channels, info->bits_per_sample);
        info->write_pointer = out + values;
    }
    info->samples_used += values;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// The mask of a WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment, written in hex
// with 0x as a rule; 0 for none, or for a value that is not a number.
static uint32_t channelMask(const FLAC__StreamMetadata_VorbisComment& comments) {
    static const char name[] = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK";
    for (FLAC__uint32 i = 0; i < comments.num_comments; ++i) {
        const FLAC__StreamMetadata_VorbisComment_Entry& entry = comments.comments[i];
        if (!FLAC__metadata_object_vorbiscomment_entry_matches(entry, name, sizeof name - 1)) continue;
        const std::string value(reinterpret_cast<const char*>(entry.entry) + sizeof name, entry.length - sizeof name);
        char* end = nullptr;
        const unsigned long long mask = strtoull(value.c_str(), &end, 0);
        return !value.empty() && *end == '\0' && mask <= 0xFFFFFFFFu ? static_cast<uint32_t>(mask) : 0;
    }
    return 0;
}

void metadata_callback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client_data) {
    callback_info* info = static_cast<callback_info*>(client_data);
    if (metadata->type == FLAC__METADATA_TYPE_VORBIS_COMMENT)
        info->channel_mask = channelMask(metadata->data.vorbis_comment);
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const FLAC__StreamMetadata_StreamInfo& si = metadata->data.stream_info;
    info->total_samples = static_cast<uint32_t>(si.total_samples);
    DEBUG("total_total_samples=%ld\n", info->total_samples);
    info->max_blocksize = si.max_blocksize;
    info->bits_per_sample = si.bits_per_sample;
    DEBUG("bits_per_sample=%d\n", info->bits_per_sample);
    info->channels = si.channels;
    DEBUG("channels=%d\n", info->channels);
    info->sample_rate = si.sample_rate;
    DEBUG("sample_rate=%d\n", info->sample_rate);
}

void error_callback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void*) {
    DEBUG("FLAC: decoder error callback was called: %d\n", status);
    // The library's text table ends with the last status it knows of.
    if (status >= FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC && status <= FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA)
        DEBUG("FLAC: status of %d: %s\n", status, FLAC__StreamDecoderErrorStatusString[status]);
}

int FLAC_decode(FLAC__StreamDecoder* decoder, callback_info* info, int16_t* out) {
    if (info->held_count == 0 && FLAC__stream_decoder_get_state(decoder) == FLAC__STREAM_DECODER_END_OF_STREAM)
        return 0;
    const unsigned carried = info->held_count;
    if (carried) std::copy(info->held, info->held + carried, out);
    info->clear();
    info->samples_used = carried;
    info->write_pointer = out + carried;
    // Enough for the buffer to outlast two DSP frames (160 sample frames at
    // the DSP's 32728.498 Hz each) at the stream's rate, and never fewer
    // values than a 16-bit stereo file's usual block of 4096 brings.
    const uint64_t wantFrames = static_cast<uint64_t>(std::ceil(320.0 * info->sample_rate / 32728.498));
    const uint64_t wanted = std::max<uint64_t>(8192, wantFrames * info->channels);
    const uint64_t largest = uint64_t(info->max_blocksize) * info->channels;
    bool failed = false;
    while (info->samples_used < wanted && info->held_count == 0) {
        // A further frame is taken only where the largest the stream says
        // it holds still fits.
        if (info->samples_used > 0 && callback_info::capacity - info->samples_used < largest) break;
        const unsigned before = info->samples_used;
        if (!FLAC__stream_decoder_process_single(decoder)) {
            failed = true;
            break;
        }
        // No frame came: the stream ended.
        if (info->samples_used == before && info->held_count == 0) break;
    }
    info->write_pointer = nullptr;
    if (failed) DEBUG("Error while decoding!\n");
    return static_cast<int>(info->samples_used);
}

void convertBuffersGeneric(const int32_t* src, int16_t* dst, unsigned count, unsigned bits) {
    const int32_t* __restrict in = src;
    int16_t* __restrict out = dst;
    WithRule(bits, [=](auto to16) { InRuns<16>(count, [=](unsigned i) { out[i] = static_cast<int16_t>(to16(in[i])); }); });
}
