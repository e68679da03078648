// Ogg Opus through opusfile, read over a borrowed byte source; always
// 48 kHz stereo. Title and artist follow the links of a chained stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/decoder.hpp"
#include "transport/transport.hpp"

struct OggOpusFile;

class OpusDecoder : public Decoder {
public:
    // transport is open at the start of the data and outlives the decoder.
    explicit OpusDecoder(FileTransport* transport);
    ~OpusDecoder() override;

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

private:
    // Values written, or the library's negative error code.
    uint64_t fillOpusBuffer(int16_t* bufferOut);

    OggOpusFile* opusFile = nullptr;
    const size_t buffSize = 32768;
};

// 0 when the file at `in` is Ogg Opus, otherwise the library's error code.
int isOpus(const char* in);

// The tag rule shared by the Ogg decoders, given the first "title" and
// "artist" tags of a link (null when absent): a present tag replaces its
// field, and an empty artist becomes `placeholder`.
void applyOggTags(const char* title, const char* artist, const char* placeholder, metaInfo_t* Meta);
// The refresh rule: only a link whose title differs from the record's
// brings new tags, so a link without a title or with the same one changes nothing.
bool oggTitleChanged(const char* title, const metaInfo_t* Meta);
