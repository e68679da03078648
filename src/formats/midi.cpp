#include "formats/midi.hpp"

MidiDecoder::MidiDecoder(const char* path, const char* wildMidiCfg) : Decoder("Midi") {
    // No mixer options: no volume curve, reverb or looping.
    int started = WildMidi_Init(wildMidiCfg, 32000, 0);
    // The library refuses the open by itself when it did not start.
    wMidi = WildMidi_Open(path);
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
