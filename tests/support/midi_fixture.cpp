/*
 * Turns one list of notes into bytes of two formats, standard MIDI and MUS. Both writers take
 * their notes from events(), which splits each note into an on and an off event in time order, and
 * both encode waiting times with putVarLen. MIDI puts the wait before an event and MUS puts it
 * after, so the two loops differ. The patch configuration writer stands apart and copies a system
 * file under another patch folder.
 */
#include "midi_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace midi_fixture {

namespace {

struct Event {
    uint32_t tick;
    bool on;
    uint8_t channel, key, velocity;
};

// Note-offs sort before note-ons at the same tick, so a repeated key restarts.
std::vector<Event> events(const Song& song) {
    std::vector<Event> list;
    for (const Note& n : song.notes) {
        list.push_back({n.start, true, n.channel, n.key, n.velocity});
        list.push_back({n.start + n.length, false, n.channel, n.key, 0});
    }
    // With a note from tick 0 to 48 and the same key again at 48, the off at 48 must precede the
    // on at 48, or it would silence the new note. Otherwise equal events keep the order of
    // song.notes.
    std::stable_sort(list.begin(), list.end(), [](const Event& a, const Event& b) {
        return a.tick != b.tick ? a.tick < b.tick : (!a.on && b.on);
    });
    return list;
}

void putVarLen(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[5];
    int n = 0;
    // Seven-bit groups are collected lowest first and written highest first, with the top bit set
    // on all but the last. 200 gives 0x48 and 1, written as 0x81 0x48. Zero still takes one byte,
    // and five groups cover 32 bits.
    do {
        bytes[n++] = value & 0x7f;
        value >>= 7;
    } while (value != 0);
    while (n-- > 0)
        out.push_back(static_cast<uint8_t>(bytes[n] | (n > 0 ? 0x80 : 0)));
}

void putBE(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void putLE16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void chunk(std::vector<uint8_t>& out, const char* id, const std::vector<uint8_t>& body) {
    out.insert(out.end(), id, id + 4);
    putBE(out, static_cast<uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
}

void metaEvents(const Song& song, std::vector<uint8_t>& track) {
    putVarLen(track, 0);
    track.insert(track.end(), {0xff, 0x51, 0x03});
    // The tempo field has three bytes, so a tempo must stay below 2^24; 500000 becomes 07 a1 20.
    putBE(track, song.tempo, 3);
    if (song.hasCopyright) {
        putVarLen(track, 0);
        track.insert(track.end(), {0xff, 0x02});
        putVarLen(track, static_cast<uint32_t>(song.copyright.size()));
        track.insert(track.end(), song.copyright.begin(), song.copyright.end());
    }
}

void noteEvents(const Song& song, std::vector<uint8_t>& track) {
    for (uint8_t ch = 0; ch < 16; ++ch) {
        // The percussion channel gets no program change, as song.program is for melodic channels.
        if (ch == 9)
            continue;
        putVarLen(track, 0);
        track.push_back(static_cast<uint8_t>(0xc0 | ch));
        track.push_back(song.program);
    }
    uint32_t now = 0;
    for (const Event& e : events(song)) {
        // Times are relative to the previous event, so the list must be sorted: a step back would
        // wrap the unsigned difference.
        putVarLen(track, e.tick - now);
        now = e.tick;
        track.push_back(static_cast<uint8_t>((e.on ? 0x90 : 0x80) | e.channel));
        track.push_back(e.key);
        track.push_back(e.on ? e.velocity : 0x40);
    }
}

void endOfTrack(std::vector<uint8_t>& track) {
    putVarLen(track, 0);
    track.insert(track.end(), {0xff, 0x2f, 0x00});
}

}  // namespace

uint32_t Song::endTick() const {
    uint32_t end = 0;
    for (const Note& n : notes)
        end = std::max(end, n.start + n.length);
    return end;
}

Song scale(double seconds) {
    Song song;
    const uint32_t step = song.division / 2;  // eighth notes
    // The default song runs at 96 * 1e6 / 500000 = 192 ticks per second with a step of 48, so one
    // second holds four notes. A remainder shorter than a step is left out.
    const uint32_t total = static_cast<uint32_t>(std::lround(seconds * song.ticksPerSecond()));
    static const uint8_t keys[] = {60, 62, 64, 65, 67, 69, 71, 72};
    for (uint32_t t = 0, i = 0; t + step <= total; t += step, ++i)
        song.notes.push_back({t, step, 0, keys[i % 8], 100});
    // This note starts at 0 but is added last; events() moves it into place.
    song.notes.push_back({0, step, 9, 38, 110});
    return song;
}

std::vector<uint8_t> standardMidi(const Song& song, int type) {
    std::vector<uint8_t> header;
    putBE(header, static_cast<uint32_t>(type), 2);
    putBE(header, type == 0 ? 1 : 2, 2);
    putBE(header, song.division, 2);
    std::vector<uint8_t> out;
    chunk(out, "MThd", header);
    std::vector<uint8_t> first;
    metaEvents(song, first);
    if (type == 0) {
        noteEvents(song, first);
        endOfTrack(first);
        chunk(out, "MTrk", first);
    } else {
        endOfTrack(first);
        chunk(out, "MTrk", first);
        std::vector<uint8_t> second;
        noteEvents(song, second);
        endOfTrack(second);
        chunk(out, "MTrk", second);
    }
    return out;
}

std::vector<uint8_t> mus(const Song& song) {
    // MUS swaps the percussion channel to 15; other channels keep their number.
    auto musChannel = [](uint8_t ch) -> uint8_t { return ch == 9 ? 15 : (ch == 15 ? 9 : ch); };
    // At the default 192 ticks per second, a note ending at tick 48 ends at MUS tick 48 * 140 /
    // 192 = 35.
    const double scale = 140.0 / song.ticksPerSecond();

    std::vector<uint8_t> score;
    std::vector<bool> used(16, false);
    // Instrument changes first (controller 0), then the notes.
    struct MusEvent {
        uint32_t tick;
        std::vector<uint8_t> bytes;  // descriptor and data, without the last-event flag
    };
    std::vector<MusEvent> list;
    for (const Note& n : song.notes)
        used[musChannel(n.channel)] = true;
    // The loop stops before 15, the MUS percussion channel, which gets no instrument change.
    for (uint8_t ch = 0; ch < 15; ++ch) {
        if (used[ch])
            list.push_back({0, {static_cast<uint8_t>(0x40 | ch), 0, song.program}});
    }
    for (const Event& e : events(song)) {
        // Rounding the absolute time, not each delay, keeps rounding errors from adding up over
        // the song.
        uint32_t tick = static_cast<uint32_t>(std::lround(e.tick * scale));
        uint8_t ch = musChannel(e.channel);
        // The top bit of the key byte announces that a volume byte follows.
        if (e.on)
            list.push_back({tick, {static_cast<uint8_t>(0x10 | ch), static_cast<uint8_t>(0x80 | e.key), e.velocity}});
        else
            list.push_back({tick, {ch, e.key}});
    }
    uint32_t end = static_cast<uint32_t>(std::lround(song.endTick() * scale));
    // The score-end event carries the tick of the last note's end, so the list stays in time
    // order.
    list.push_back({end, {0x60}});

    for (size_t i = 0; i < list.size(); ++i) {
        std::vector<uint8_t> bytes = list[i].bytes;
        uint32_t delay = i + 1 < list.size() ? list[i + 1].tick - list[i].tick : 0;
        // The top bit of the descriptor says that a delay follows the event. Events at the same
        // tick leave it clear and run together; the last event has no successor and so no delay.
        if (delay > 0)
            bytes[0] |= 0x80;
        score.insert(score.end(), bytes.begin(), bytes.end());
        if (delay > 0)
            putVarLen(score, delay);
    }

    uint16_t primary = 0;
    for (uint8_t ch = 0; ch < 15; ++ch)
        primary = static_cast<uint16_t>(primary + (used[ch] ? 1 : 0));
    std::vector<uint8_t> out = {'M', 'U', 'S', 0x1a};
    const uint16_t instruments = 1;
    // The length field has 16 bits, so a score must stay below 65536 bytes.
    putLE16(out, static_cast<uint16_t>(score.size()));
    // The score starts after the 16 fixed header bytes and one two-byte instrument number, at
    // offset 18.
    putLE16(out, static_cast<uint16_t>(16 + 2 * instruments));
    putLE16(out, primary);
    putLE16(out, 0);
    putLE16(out, instruments);
    putLE16(out, 0);
    putLE16(out, song.program);
    out.insert(out.end(), score.begin(), score.end());
    return out;
}

std::string writeFreepatsConfig(const std::string& path, const std::string& patchDir) {
    for (const char* system : {"/etc/timidity/freepats.cfg", "/usr/share/midi/freepats/freepats.cfg"}) {
        std::ifstream in(system);
        if (!in)
            continue;
        std::ostringstream config;
        config << "dir " << patchDir << "\n";
        std::string line;
        while (std::getline(in, line)) {
            // The system's own "dir" lines are dropped, so patchDir is the folder the patch names
            // are looked up in.
            if (line.rfind("dir ", 0) != 0)
                config << line << "\n";
        }
        std::ofstream out(path);
        out << config.str();
        return out ? path : std::string();
    }
    return std::string();
}

}  // namespace midi_fixture
