// MPEG audio through libmpg123, read over a borrowed byte source so local
// files and internet radio share one decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/decoder.hpp"
#include "transport/transport.hpp"

struct mpg123_handle_struct;
typedef struct mpg123_handle_struct mpg123_handle;

class Mp3Decoder : public Decoder {
public:
    // ftrans is open at the start of the data and outlives the decoder.
    explicit Mp3Decoder(FileTransport* ftrans);
    ~Mp3Decoder() override;

    void GetInfo(metaInfo_t* Meta) override;
    uint32_t Position() override;
    uint32_t Length() override;
    void Seek(uint32_t location) override;
    uint32_t Decode(void* buffer) override;
    uint32_t Samplerate() override;
    uint32_t Buffsize() override;
    int Channels() override;

    // The byte source as the library reads it. The start of the data is
    // looked at before the library opens it; when the source cannot seek
    // back, those bytes are handed to the library first, from `headRead` on.
    struct Source {
        FileTransport* file = nullptr;
        std::vector<unsigned char> head;
        size_t headRead = 0;
        bool seekable = true;
    };

private:
    Source source;
    mpg123_handle* mh = nullptr;
    size_t buffSize = 0;
    int32_t rate = 0;
    int channels = 0;
};
