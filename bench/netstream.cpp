// Streams 60 s of 320 kbit/s MP3 from a loopback server through the network
// byte source and the MP3 decoder as fast as they go, and the same file from
// disk through the local byte source, and prints throughput and CPU time per
// second of audio for both and their ratio.
#include <3ds.h>

#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec_support.hpp"
#include "fixtures.hpp"
#include "formats/mp3.hpp"
#include "formats/netfmt.hpp"
#include "net_support.hpp"
#include "transport/nettransport.hpp"
#include "transport/stdiotransport.hpp"

namespace {

double Seconds(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Run {
    double wall = 1e9, cpu = 1e9, audio = 0;
};

// Decodes everything the decoder gives; the audio's length in seconds.
double DecodeAll(Decoder& dec) {
    std::vector<int16_t> buf(dec.Buffsize());
    size_t values = 0;
    while (uint32_t n = dec.Decode(buf.data())) values += n;
    return (double)values / dec.Channels() / dec.Samplerate();
}

template <typename F>
Run Best(int rounds, F once) {
    Run best;
    for (int i = 0; i < rounds; i++) {
        double w0 = Seconds(CLOCK_MONOTONIC), c0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
        double audio = once();
        double wall = Seconds(CLOCK_MONOTONIC) - w0, cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
        if (wall < best.wall) best = {wall, cpu, audio};
    }
    return best;
}

void Print(const char* name, const Run& r) {
    printf("%-8s %6.1f s audio in %6.3f s: %7.1fx real time, CPU %6.2f ms per audio second\n", name, r.audio, r.wall,
           r.audio / r.wall, 1000.0 * r.cpu / r.audio);
}

}  // namespace

int main() {
    fixtures::TempDir dir;
    const std::string wav = dir.file("tone.wav"), mp3 = dir.file("tone.mp3");
    if (!codec::makeTone(wav, 44100, 2, 60.0) ||
        !codec::run("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + fixtures::ShellQuote(wav) +
                    " -c:a libmp3lame -b:a 320k -write_xing 0 " + fixtures::ShellQuote(mp3))) {
        fprintf(stderr, "cannot make the MP3 fixture\n");
        return 1;
    }
    net::Server server({{"mp3", mp3}});
    if (!server.error().empty()) {
        fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    httpcInit(0);
    const std::string url = server.url("/file/mp3?type=audio/mpeg&chunk=16384");

    Run net = Best(3, [&] {
        NetTransport t;
        if (t.f_open(url.c_str(), "rb") != 0) return 0.0;
        std::unique_ptr<Decoder> dec = Netfmt::GetFormat(&t);
        return dec ? DecodeAll(*dec) : 0.0;
    });
    Run local = Best(3, [&] {
        StdioTransport t;
        if (t.f_open(mp3.c_str(), "rb") != 0) return 0.0;
        Mp3Decoder dec(&t);
        return dec.GetIsInit() ? DecodeAll(dec) : 0.0;
    });
    httpcExit();

    if (net.audio < 59 || local.audio < 59) {
        fprintf(stderr, "decoded too little: network %.1f s, local %.1f s\n", net.audio, local.audio);
        return 1;
    }
    printf("MP3 320 kbit/s, 60 s, best of 3\n");
    Print("network", net);
    Print("local", local);
    printf("network/local: wall %.2f, CPU %.2f\n", net.wall / local.wall, net.cpu / local.cpu);
    return 0;
}
