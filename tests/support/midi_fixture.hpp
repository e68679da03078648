// Writes small MIDI-family songs for the MIDI decoder's tests: standard MIDI
// files (type 0 and type 1) and MUS scores, from one description of notes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace midi_fixture {

struct Note {
    uint32_t start;   // ticks from the start of the song
    uint32_t length;  // ticks
    uint8_t channel;  // 0-15; 9 is percussion
    uint8_t key;
    uint8_t velocity;  // 1-127
};

struct Song {
    uint16_t division = 96;    // ticks per quarter note
    uint32_t tempo = 500000;   // microseconds per quarter note
    uint8_t program = 0;       // instrument of every melodic channel
    std::vector<Note> notes;
    bool hasCopyright = false;
    std::string copyright;

    double ticksPerSecond() const { return division * 1e6 / tempo; }
    uint32_t endTick() const;
};

// A run of notes on the piano, `seconds` long, with a percussion hit at the start.
Song scale(double seconds);

// type 0: one track; type 1: a tempo/copyright track and a note track.
std::vector<uint8_t> standardMidi(const Song& song, int type);
// A MUS score: events timed at 140 ticks per second, channel 15 percussion.
std::vector<uint8_t> mus(const Song& song);

// Writes a patch-set configuration that names `patchDir` for the patches
// listed by the system's freepats configuration. Empty string when no
// system configuration was found.
std::string writeFreepatsConfig(const std::string& path, const std::string& patchDir = "/usr/share/midi/freepats");

}  // namespace midi_fixture
