#include "formats/flac_callbacks/flac_callbacks.hpp"

#include <cstring>

#include "debug.hpp"

namespace {

// Calls op(i) for i below count in runs of a fixed length, which the
// compiler turns into vector code at the usual optimisation level; the
// tail goes one at a time. Both hot loops of a decode step run this way.
template <unsigned Run, typename Op>
inline void InRuns(unsigned count, Op op) {
    const unsigned whole = count & ~(Run - 1);
    for (unsigned i = 0; i < whole; i += Run)
        for (unsigned k = 0; k < Run; ++k) op(i + k);
    for (unsigned i = whole; i < count; ++i) op(i);
}

// The common layout gets its own loop.
void InterleaveStereo(const int32_t* __restrict left, const int32_t* __restrict right, int32_t* __restrict out,
                      unsigned frames) {
    InRuns<8>(frames, [=](unsigned i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    });
}

}  // namespace

callback_info::callback_info() : write_pointer(output_buffer) { memset(output_buffer, 0, sizeof output_buffer); }

void callback_info::clear() {
    // Everything past samples_used is still zero from the last clear, so
    // zeroing the used part leaves the whole buffer zeroed.
    memset(output_buffer, 0, samples_used * sizeof(int32_t));
    samples_used = 0;
    write_pointer = output_buffer;
}

FLAC__StreamDecoderWriteStatus write_callback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* client_data) {
    callback_info* info = static_cast<callback_info*>(client_data);
    const unsigned channels = frame->header.channels;
    const unsigned blocksize = frame->header.blocksize;
    if (channels != info->channels || frame->header.sample_rate != info->sample_rate)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    // A frame that does not fit behind what is stored ends decoding rather
    // than writing past the record.
    if (uint64_t(blocksize) * channels > callback_info::capacity - info->samples_used)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    int32_t* out = info->write_pointer;
    if (channels == 2) {
        InterleaveStereo(buffer[0], buffer[1], out, blocksize);
    } else {
        for (unsigned i = 0; i < blocksize; ++i)
            for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = buffer[c][i];
    }
    info->write_pointer = out + blocksize * channels;
    info->samples_used += blocksize * channels;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void metadata_callback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client_data) {
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    callback_info* info = static_cast<callback_info*>(client_data);
    const FLAC__StreamMetadata_StreamInfo& si = metadata->data.stream_info;
    info->total_samples = static_cast<uint32_t>(si.total_samples);
    DEBUG("total_total_samples=%ld\n", info->total_samples);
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
    if (FLAC__stream_decoder_get_state(decoder) == FLAC__STREAM_DECODER_END_OF_STREAM) return 0;
    info->clear();
    if (!FLAC__stream_decoder_process_single(decoder)) {
        DEBUG("Error while decoding!\n");
        return 0;
    }
    convertBuffersGeneric(info->output_buffer, out, info->samples_used, info->bits_per_sample);
    return static_cast<int>(info->samples_used);
}

void convertBuffersGeneric(const int32_t* src, int16_t* dst, unsigned count, unsigned bits) {
    const int32_t* __restrict in = src;
    int16_t* __restrict out = dst;
    if (bits < 16) {
        const unsigned shift = 16 - bits;
        InRuns<16>(count, [=](unsigned i) { out[i] = static_cast<int16_t>(static_cast<uint16_t>(in[i]) << shift); });
    } else if (bits > 16) {
        const unsigned shift = bits - 16;
        InRuns<16>(count, [=](unsigned i) { out[i] = static_cast<int16_t>(in[i] >> shift); });
    } else {
        InRuns<16>(count, [=](unsigned i) { out[i] = static_cast<int16_t>(in[i]); });
    }
}
