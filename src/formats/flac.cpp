#include "formats/flac.hpp"

#include "debug.hpp"

FlacDecoder::FlacDecoder(const char* path)
    : Decoder("FLAC"), dFlac(FLAC__stream_decoder_new()), cFlac(new callback_info()), position(0), skipped(0) {
    if (!dFlac) return;
    // For a channel mask that the stream may carry among its comments.
    FLAC__stream_decoder_set_metadata_respond(dFlac, FLAC__METADATA_TYPE_VORBIS_COMMENT);
    FLAC__StreamDecoderInitStatus status =
        FLAC__stream_decoder_init_file(dFlac, path, write_callback, metadata_callback, error_callback, cFlac);
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        DEBUG("Could not initialize the main FLAC decoder: %s(%d)\n", FLAC__StreamDecoderInitStatusString[status],
              status);
        return;
    }
    FLAC__stream_decoder_process_until_end_of_metadata(dFlac);
    mIsInit = true;
}

FlacDecoder::~FlacDecoder() {
    if (dFlac) {
        FLAC__stream_decoder_finish(dFlac);
        FLAC__stream_decoder_delete(dFlac);
    }
    delete cFlac;
    mIsInit = false;
}

void FlacDecoder::GetInfo(metaInfo_t* Meta) { Meta->Artist = "(No Author-Flac)"; }

uint32_t FlacDecoder::Position() { return static_cast<uint32_t>(position); }

uint32_t FlacDecoder::Length() { return static_cast<uint32_t>(cFlac->total_samples); }

void FlacDecoder::Seek(uint32_t location) {
    if (location > cFlac->total_samples) return;
    // What the last decode step handed over was delivered already, and a
    // frame kept for the next step belongs before the target; counting from
    // none lets the target's FLAC frame fit whenever any frame does.
    cFlac->clear();
    // The library refuses a target at the very end, and would then play on
    // from where it was; the last sample frame is as good, because the FLAC
    // frame holding the target is never played.
    const bool atEnd = location > 0 && location == cFlac->total_samples;
    FLAC__stream_decoder_seek_absolute(dFlac, atEnd ? location - 1 : location);
    position = location;
    skipped = cFlac->channels ? cFlac->samples_used / cFlac->channels : 0;
}

uint32_t FlacDecoder::Decode(void* buffer) {
    int count = FLAC_decode(dFlac, cFlac, static_cast<int16_t*>(buffer));
    if (count > 0) {
        position += skipped + static_cast<unsigned>(count) / cFlac->channels;
        skipped = 0;
    }
    return static_cast<uint32_t>(count);
}

uint32_t FlacDecoder::Samplerate() { return cFlac->sample_rate; }

uint32_t FlacDecoder::Buffsize() { return callback_info::capacity; }

int FlacDecoder::Channels() { return static_cast<int>(cFlac->channels); }

uint32_t FlacDecoder::ChannelMask() { return cFlac->channel_mask; }
