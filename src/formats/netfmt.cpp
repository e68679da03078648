/*
 * Builds the decoder that matches the transport's content type and returns it only after its
 * constructor has reported success, so callers get either a usable decoder or null.
 */
#include "formats/netfmt.hpp"

#include "debug.hpp"
#include "formats/mp3.hpp"
#include "formats/opus.hpp"

std::unique_ptr<Decoder> Netfmt::GetFormat(FileTransport* transport) {
    std::unique_ptr<Decoder> decoder;
    switch (transport->content_type) {
    case CONTENT_MPEG3:
        DEBUG("Attempting to load the Mp3 decoder.\n");
        decoder.reset(new Mp3Decoder(transport));
        break;
    case CONTENT_OGG:
        // Every Ogg stream is taken for Opus; a Vorbis one fails to start.
        DEBUG("Attempting to load the Opus decoder.\n");
        decoder.reset(new OpusDecoder(transport));
        break;
    default:
        DEBUG("Unsupported content type %d\n", transport->content_type);
        break;
    }
    // A constructor cannot return a failure, so its outcome is read from GetIsInit.
    if (decoder && decoder->GetIsInit()) return decoder;
    decoder.reset();
    DEBUG("Failed to load network decoders.\n");
    return nullptr;
}
