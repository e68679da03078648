// Decodes ten minutes of stereo MP3, Opus and Vorbis and a ten-minute MIDI
// song through the Decoder interface, next to each library's own bare loop
// and ffmpeg, and prints real-time multiples. Goal: the Decoder path costs
// at most 5 % over the bare library.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <mpg123.h>
#include <opusfile.h>
#include <tremor/ivorbisfile.h>
#include <wildmidi_lib.h>

#include "codec_support.hpp"
#include "formats/midi.hpp"
#include "formats/mp3.hpp"
#include "formats/opus.hpp"
#include "formats/vorbis.hpp"
#include "midi_fixture.hpp"

namespace {

constexpr double kSeconds = 600.0;
constexpr int kRuns = 5;

// The body's frame count is stored before the clock is read again, so the whole body lies inside
// the measured span.
double timed(const std::function<uint64_t()>& body, uint64_t* frames) {
    auto start = std::chrono::steady_clock::now();
    *frames = body();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// Best of kRuns wall-clock times of each, in seconds, with the runs of the
// two interleaved so that load from elsewhere on the machine hits both alike.
struct Pair {
    double ours = 1e300, bare = 1e300;
    uint64_t frames = 0;
};
// Only the count from our side is kept, and it is that of the last run; row's caller turns it into
// seconds of audio. The bare count goes to a throwaway variable, so the two are not compared.
Pair bestOf(const std::function<uint64_t()>& ours, const std::function<uint64_t()>& bare) {
    Pair p;
    uint64_t ignored;
    for (int i = 0; i < kRuns; ++i) {
        p.ours = std::min(p.ours, timed(ours, &p.frames));
        p.bare = std::min(p.bare, timed(bare, &ignored));
    }
    return p;
}

// Runs after the interleaved pair rather than in turn with it, and includes ffmpeg's start-up. The
// lambda returns 0 only to fit timed's signature.
double ffmpegBest(const std::string& path) {
    double fastest = 1e300;
    uint64_t ignored;
    for (int i = 0; i < kRuns; ++i)
        fastest = std::min(fastest, timed([&] {
            codec::run("ffmpeg -hide_banner -loglevel error -nostdin -i " + fixtures::ShellQuote(path) +
                       " -f null -");
            return uint64_t{0};
        }, &ignored));
    return fastest;
}

// Decode counts values over all channels, so the sum is divided to give frames: 88,200 stereo
// values are 44,100 frames.
uint64_t throughDecoder(Decoder& decoder) {
    std::vector<int16_t> buffer(decoder.Buffsize());
    uint64_t values = 0;
    while (uint32_t got = decoder.Decode(buffer.data()))
        values += got;
    return values / static_cast<uint64_t>(decoder.Channels());
}

uint64_t bareMpg123(const std::string& path) {
    mpg123_init();
    mpg123_handle* mh = mpg123_new(nullptr, nullptr);
    mpg123_open(mh, path.c_str());
    long rate;
    int channels, encoding;
    // The channel count is needed for the division at the end, and the format is known only once
    // the stream has been opened.
    mpg123_getformat(mh, &rate, &channels, &encoding);
    std::vector<unsigned char> buffer(16 * mpg123_outblock(mh));
    uint64_t bytes = 0;
    size_t done = 0;
    // The last read can report the end of the stream and still deliver bytes, so a status other
    // than MPG123_OK is accepted while done is above 0. The inner check ends the loop if a read
    // succeeds without giving anything.
    while (mpg123_read(mh, buffer.data(), buffer.size(), &done) == MPG123_OK || done > 0) {
        bytes += done;
        if (done == 0)
            break;
    }
    mpg123_close(mh);
    mpg123_delete(mh);
    mpg123_exit();
    // Two bytes per sample, then the channels: 176,400 stereo bytes / 2 / 2 = 44,100 frames.
    return bytes / 2 / static_cast<uint64_t>(channels);
}

uint64_t bareOpusfile(const std::string& path) {
    OggOpusFile* of = op_open_file(path.c_str(), nullptr);
    // Room for 120 ms of stereo at 48 kHz, the longest Opus packet: 5760 * 2 = 11520 values.
    std::vector<opus_int16> buffer(11520);
    uint64_t frames = 0;
    int got;
    // op_read_stereo returns samples per channel, which are frames already, so unlike the other
    // loops nothing is divided. The size passed in does count values of both channels.
    while ((got = op_read_stereo(of, buffer.data(), static_cast<int>(buffer.size()))) > 0)
        frames += static_cast<uint64_t>(got);
    op_free(of);
    return frames;
}

uint64_t bareTremor(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    OggVorbis_File vf;
    // On success the library takes over the FILE, and ov_clear closes it; an fclose here as well
    // would close it twice.
    ov_open(f, &vf, nullptr, 0);
    int channels = ov_info(&vf, -1)->channels;
    std::vector<char> buffer(4096);
    uint64_t bytes = 0;
    long got;
    int link;
    // Tremor's ov_read takes no word-size arguments because it delivers 16-bit samples, hence the
    // division by 2 below. Zero or a negative result ends the loop.
    while ((got = ov_read(&vf, buffer.data(), static_cast<int>(buffer.size()), &link)) > 0)
        bytes += static_cast<uint64_t>(got);
    ov_clear(&vf);
    return bytes / 2 / static_cast<uint64_t>(channels);
}

uint64_t bareWildMidi(const std::string& path, const std::string& config) {
    // The 32000 Hz set here must agree with the divisor main uses for the MIDI row. Loading the
    // configuration is part of the timed body.
    WildMidi_Init(config.c_str(), 32000, 0);
    midi* song = WildMidi_Open(path.c_str());
    std::vector<int8_t> buffer(16384);
    uint64_t bytes = 0;
    int got;
    while ((got = WildMidi_GetOutput(song, buffer.data(), static_cast<uint32_t>(buffer.size()))) > 0)
        bytes += static_cast<uint64_t>(got);
    WildMidi_Close(song);
    WildMidi_Shutdown();
    // The output is 16-bit stereo, 4 bytes a frame, so a full buffer of 16384 bytes holds 4096
    // frames.
    return bytes / 4;
}

// Takes times in seconds and prints multiples of real time. With 600 s of audio, ours at 1.05 s
// and bare at 1.00 s give 571.4x, 600.0x and +5.0 %.
void row(const char* format, double audioSeconds, double ours, double bare, double ffmpeg) {
    // An ffmpeg time of 0 means not measured and prints n/a; otherwise adding 0.5 rounds to a
    // whole multiple. The temporary string lives until printf returns, so its c_str stays valid.
    std::printf("%-7s %10.1fx %10.1fx %10s   %+6.1f %%\n", format, audioSeconds / ours, audioSeconds / bare,
                ffmpeg > 0 ? (std::to_string(static_cast<int>(audioSeconds / ffmpeg + 0.5)) + "x").c_str() : "n/a",
                100.0 * (ours - bare) / bare);
}

}  // namespace

int main() {
    fixtures::TempDir dir;
    // Two tones with a little noise, so the encoders spend real bits.
    const std::string source = "-f lavfi -i \"aevalsrc=0.4*sin(2*PI*330*t)+0.05*(random(0)*2-1)|"
                               "0.4*sin(2*PI*440*t)+0.05*(random(1)*2-1):s=48000:d=" +
                               std::to_string(static_cast<int>(kSeconds)) + "\"";
    const std::string encode = "ffmpeg -hide_banner -loglevel error -nostdin -y " + source;
    const std::string mp3 = dir.file("long.mp3"), opus = dir.file("long.opus"), ogg = dir.file("long.ogg");
    // The source is generated at 48 kHz. MP3 and Vorbis are resampled to 44100 while Opus stays at
    // 48000, and the divisors in the rows below have to follow these rates.
    if (!codec::run(encode + " -ar 44100 -c:a libmp3lame -b:a 192k " + fixtures::ShellQuote(mp3)) ||
        !codec::run(encode + " -c:a libopus -b:a 128k " + fixtures::ShellQuote(opus)) ||
        !codec::run(encode + " -ar 44100 -c:a libvorbis -q:a 5 " + fixtures::ShellQuote(ogg))) {
        std::fprintf(stderr, "could not encode the fixtures\n");
        return 1;
    }
    const std::string config = midi_fixture::writeFreepatsConfig(dir.file("patches.cfg"));
    const std::string mid = dir.file("long.mid");
    // An empty config path means that the patches could not be set up, and then the song isn't
    // written at all.
    if (config.empty() || !fixtures::WriteFile(mid, midi_fixture::standardMidi(midi_fixture::scale(kSeconds), 1))) {
        std::fprintf(stderr, "could not write the MIDI song\n");
        return 1;
    }

    std::printf("%.0f s of stereo audio per format, best of %d interleaved runs; real-time multiples\n", kSeconds, kRuns);
    std::printf("%-7s %11s %11s %10s   %s\n", "format", "Decoder", "bare lib", "ffmpeg", "Decoder overhead");
    Pair p = bestOf(
        [&] {
            // Declared before the decoder that holds its address, so it is destroyed after it.
            StdioTransport source;
            source.f_open(mp3.c_str(), "rb");
            Mp3Decoder decoder(&source);
            return throughDecoder(decoder);
        },
        [&] { return bareMpg123(mp3); });
    row("MP3", p.frames / 44100.0, p.ours, p.bare, ffmpegBest(mp3));

    p = bestOf(
        [&] {
            StdioTransport source;
            source.f_open(opus.c_str(), "rb");
            OpusDecoder decoder(&source);
            return throughDecoder(decoder);
        },
        [&] { return bareOpusfile(opus); });
    row("Opus", p.frames / 48000.0, p.ours, p.bare, ffmpegBest(opus));

    p = bestOf(
        [&] {
            VorbisDecoder decoder(ogg.c_str());
            return throughDecoder(decoder);
        },
        [&] { return bareTremor(ogg); });
    row("Vorbis", p.frames / 44100.0, p.ours, p.bare, ffmpegBest(ogg));

    p = bestOf(
        [&] {
            MidiDecoder decoder(mid.c_str(), config.c_str());
            return throughDecoder(decoder);
        },
        [&] { return bareWildMidi(mid, config); });
    // Divides by the synthesiser's rate. A wrong divisor would shift both multiples but not the
    // overhead, which comes from the times alone. The 0 prints n/a for ffmpeg.
    row("MIDI", p.frames / 32000.0, p.ours, p.bare, 0);
    return 0;
}
