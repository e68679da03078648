// Any file played from the card: the file-kind detection picks a decoder as
// the player does, and that decoder opens, describes, decodes, seeks and
// refreshes its tags without harm, never handing back more values than its
// buffer holds. The first input byte names the file: odd bytes give it an
// ".mp3" name, which is all that sends a file without a known signature to
// the MP3 decoder. The rest of the input is the file.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/support/midi_fixture.cpp"
#include "file.hpp"
#include "formats/flac.hpp"
#include "formats/midi.hpp"
#include "formats/mp3.hpp"
#include "formats/opus.hpp"
#include "formats/vorbis.hpp"
#include "formats/wav.hpp"
#include "fuzz_input.hpp"
#include "transport/stdiotransport.hpp"

namespace {

// Enough calls to reach the end of a short file and to bound a long one.
const int kMaxDecodes = 24;

const std::string& PatchConfig() {
    static const std::string path = midi_fixture::writeFreepatsConfig("/tmp/orvanta-fuzz-patches-" +
                                                                      std::to_string(getpid()) + ".cfg");
    return path;
}

// The same bytes under a name that ends in ".mp3".
const std::string& Mp3Name(const std::string& file) {
    static const std::string link = [&] {
        const std::string name = file + ".mp3";
        std::remove(name.c_str());
        if (symlink(file.c_str(), name.c_str()) != 0) std::abort();
        return name;
    }();
    return link;
}

std::unique_ptr<Decoder> Open(int kind, const std::string& path, FileTransport* transport) {
    switch (kind) {
        case FILE_WAV: return std::make_unique<WavDecoder>(path.c_str());
        case FILE_FLAC: return std::make_unique<FlacDecoder>(path.c_str());
        case FILE_VORBIS: return std::make_unique<VorbisDecoder>(path.c_str());
        case FILE_OPUS: return std::make_unique<OpusDecoder>(transport);
        case FILE_MP3: return std::make_unique<Mp3Decoder>(transport);
        case FILE_MIDI: return std::make_unique<MidiDecoder>(path.c_str(), PatchConfig().c_str());
        default: return nullptr;
    }
}

void DecodeSome(Decoder& dec, std::vector<int16_t>& buffer, metaInfo_t& meta, int calls) {
    for (int i = 0; i < calls; ++i) {
        const uint32_t got = dec.Decode(buffer.data());
        if (got > buffer.size()) std::abort();
        if (dec.AllowUpdateInfo()) dec.UpdateInfo(&meta);
        if (got == 0) return;
    }
}

}  // namespace

// Leaks of the libraries themselves, each seen with the library alone on the
// same input: the MIDI library keeps a song's copyright text after the song
// is closed and the library shut down, and the Opus file library loses
// the comment records of a chained stream that it refuses for a bad granule
// position. Both are
// built without symbols, so only their modules can be named; our own objects
// around them, the decoders included, are still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libWildMidi.so\n"
           "leak:libopusfile.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string& file = InputFile(data + 1, size - 1);
    const std::string& path = (data[0] & 1) ? Mp3Name(file) : file;

    const int kind = File::GetFileType(path);
    if (kind < -1 || kind == 0 || kind > FILE_MIDI) std::abort();
    if (kind < 0) return 0;

    StdioTransport transport;
    if (transport.f_open(path.c_str(), "rb") != 0) std::abort();
    std::unique_ptr<Decoder> dec = Open(kind, path, &transport);
    if (!dec->GetIsInit()) return 0;

    metaInfo_t meta;
    dec->GetInfo(&meta);
    // The engine's buffer holds exactly what the decoder asks for.
    std::vector<int16_t> buffer(dec->Buffsize());
    DecodeSome(*dec, buffer, meta, kMaxDecodes);
    const uint32_t length = dec->Length();
    for (uint32_t target : {length / 2, length, 0u}) {
        dec->Seek(target);
        dec->Position();
        DecodeSome(*dec, buffer, meta, 2);
    }
    return 0;
}
