// MIDI-family songs (standard MIDI, HMI, HMP, MUS, XMI) rendered by WildMidi
// with a patch set at 32000 Hz stereo. The library reads the song and the
// patches itself, by path.
#pragma once

#include <cstddef>
#include <cstdint>

#include <wildmidi_lib.h>

#include "formats/decoder.hpp"

class MidiDecoder : public Decoder {
public:
    // The library is started here and stopped by the destructor, so only one
    // instance may exist at a time.
    MidiDecoder(const char* path, const char* wildMidiCfg);
    ~MidiDecoder() override;

    void GetInfo(metaInfo_t* Meta) override;
    uint32_t Position() override;
    uint32_t Length() override;
    void Seek(uint32_t location) override;
    uint32_t Decode(void* buffer) override;
    uint32_t Samplerate() override;
    uint32_t Buffsize() override;
    int Channels() override;

private:
    midi* wMidi = nullptr;
    struct _WM_Info* midiInfo = nullptr;
    const size_t buffSize = 16384;
};
