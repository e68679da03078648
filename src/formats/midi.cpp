#include "formats/midi.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

// The library reads a MUS score event by event until its score-end event,
// without looking for the end of the file, and so reads (and crashes) past
// its copy of a damaged score. A score is only handed over when its events,
// walked as the library walks them, reach the score end inside the file.
static bool musEndsInFile(const std::vector<unsigned char>& mus) {
    size_t at = mus[6] | mus[7] << 8;
    while (at < mus.size()) {
        const unsigned char event = mus[at++];
        switch ((event >> 4) & 7) {
            case 0:  // release note
            case 2:  // pitch bend
            case 3:  // system event
                at += 1;
                break;
            case 1:  // play note, with a volume when the note's top bit is set
                if (at < mus.size() && (mus[at] & 0x80)) at += 1;
                at += 1;
                break;
            case 4:  // controller and value
                at += 2;
                break;
            case 5:  // end of measure
                break;
            case 6:  // score end
                return true;
            default:  // no such event in a score
                return false;
        }
        if (event & 0x80) {
            // A delay follows: seven bits a byte, the top bit set on all but the last.
            while (at < mus.size() && (mus[at] & 0x80)) ++at;
            ++at;
        }
    }
    return false;
}

// False for a song the library would read past the end of rather than refuse.
static bool safeForLibrary(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr)
        return true;
    std::vector<unsigned char> head(8);
    const bool mus = fread(head.data(), 1, head.size(), file) == head.size() && memcmp(head.data(), "MUS\x1a", 4) == 0;
    if (!mus) {
        fclose(file);
        return true;
    }
    // MUS scores address at most 128 KB with their 16-bit start and length.
    std::vector<unsigned char> score(1 << 17);
    rewind(file);
    score.resize(fread(score.data(), 1, score.size(), file));
    fclose(file);
    return musEndsInFile(score);
}

// The library takes a name that does not begin with '/' as relative to the
// working folder and puts that in front, which breaks a device name. The SD
// card is the default device, so "sdmc:/x" is the same file as "/x".
static const char* libraryPath(const char* path) {
    return strncmp(path, "sdmc:/", 6) == 0 ? path + 5 : path;
}

MidiDecoder::MidiDecoder(const char* path, const char* wildMidiCfg) : Decoder("Midi") {
    // No mixer options: no volume curve, reverb or looping.
    int started = WildMidi_Init(libraryPath(wildMidiCfg), 32000, 0);
    // The library refuses the open by itself when it did not start.
    wMidi = safeForLibrary(path) ? WildMidi_Open(libraryPath(path)) : nullptr;
    midiInfo = WildMidi_GetInfo(wMidi);
    mIsInit = wMidi != nullptr && started == 0;
}

MidiDecoder::~MidiDecoder() {
    WildMidi_Close(wMidi);
    // The library frees its last error text at shutdown but keeps the
    // pointer, and frees it again at the next error of a later track. Clearing
    // the error first releases it once and forgets it.
    WildMidi_ClearError();
    WildMidi_Shutdown();
    mIsInit = false;
}

void MidiDecoder::GetInfo(metaInfo_t* Meta) {
    midiInfo = WildMidi_GetInfo(wMidi);
    if (midiInfo != nullptr && midiInfo->copyright != nullptr)
        Meta->Artist = midiInfo->copyright;
    else
        Meta->Artist = "(No Author-Midi)";
}

uint32_t MidiDecoder::Position() {
    // The library refreshes the record it returned before, so midiInfo stays valid.
    midiInfo = WildMidi_GetInfo(wMidi);
    return midiInfo != nullptr ? midiInfo->current_sample : 0;
}

uint32_t MidiDecoder::Length() {
    return midiInfo != nullptr ? midiInfo->approx_total_samples : 0;
}

void MidiDecoder::Seek(uint32_t location) {
    if (location > Length())
        return;
    unsigned long position = location;
    WildMidi_FastSeek(wMidi, &position);
}

uint32_t MidiDecoder::Decode(void* buffer) {
    // The request counts bytes: at most 8192 values per call.
    int got = WildMidi_GetOutput(wMidi, static_cast<int8_t*>(buffer), static_cast<uint32_t>(buffSize));
    if (got < 0)
        return 0;
    return static_cast<uint32_t>(got) / 2;
}

uint32_t MidiDecoder::Samplerate() {
    return 32000;
}

uint32_t MidiDecoder::Buffsize() {
    return static_cast<uint32_t>(buffSize);
}

int MidiDecoder::Channels() {
    return 2;
}
