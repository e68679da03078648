// mkfixture: writes short test pieces, a chord of sines, as WAV (any
// encoding libsndfile writes into RIFF/WAVE) or native FLAC.
//
//   mkfixture wav  OUT [--encoding E] [--rate R] [--channels C] [--seconds S] [--freq F,F,...]
//   mkfixture flac OUT [--bits B] [--blocksize N] [--no-length] [--rate R] [--channels C]
//                      [--seconds S] [--freq F,F,...]
//
// WAV encodings: pcm_u8 pcm_16 pcm_24 pcm_32 float double alaw ulaw ima_adpcm ms_adpcm.
//
// The tools build links the libraries only, not the tests' helper library,
// so the helpers' one source is compiled in here.
#include "../tests/support/fixtures.cpp"

#include <cstring>
#include <string>

namespace {

// Ties an encoding name on the command line to the libsndfile subformat passed to WriteWav and to
// the bit depth at which the chord is generated.
struct Encoding {
    const char* name;
    int subformat;
    // This need not be the width of a stored sample: float gets 24 because its significand holds
    // 24-bit integers exactly, and the companded and ADPCM formats start from 16-bit samples.
    int bits;  // of the generated signal
};
// Order matters: main takes entry 1, pcm_16, as the default, so a new entry belongs after it.
const Encoding kEncodings[] = {
    {"pcm_u8", SF_FORMAT_PCM_U8, 8},   {"pcm_16", SF_FORMAT_PCM_16, 16},       {"pcm_24", SF_FORMAT_PCM_24, 24},
    {"pcm_32", SF_FORMAT_PCM_32, 32},  {"float", SF_FORMAT_FLOAT, 24},         {"double", SF_FORMAT_DOUBLE, 32},
    {"alaw", SF_FORMAT_ALAW, 16},      {"ulaw", SF_FORMAT_ULAW, 16},           {"ima_adpcm", SF_FORMAT_IMA_ADPCM, 16},
    {"ms_adpcm", SF_FORMAT_MS_ADPCM, 16},
};

// Returns the exit status for a bad command line, so main can return the call directly; a failed
// write exits with 1 instead.
int Usage() {
    fprintf(stderr,
            "usage: mkfixture wav OUT [--encoding E] [--rate R] [--channels C] [--seconds S] [--freq F,...]\n"
            "       mkfixture flac OUT [--bits B] [--blocksize N] [--no-length] [--rate R] [--channels C]\n"
            "                          [--seconds S] [--freq F,...]\n"
            "encodings:");
    for (const Encoding& e : kEncodings) fprintf(stderr, " %s", e.name);
    fprintf(stderr, "\n");
    return 2;
}

// Replaces the list in out rather than adding to it. On failure out keeps the values parsed before
// the bad one, so the caller must not use it.
bool ParseFreqs(const char* text, std::vector<double>* out) {
    out->clear();
    std::string s(text);
    size_t start = 0;
    // The comparison includes s.size() so that a trailing comma is seen as an empty last part and
    // rejected: "440," leaves start at 4, equal to the size. Plain "440" sets start to 4, past its
    // size of 3, and the loop ends.
    while (start <= s.size()) {
        size_t end = s.find(',', start);
        if (end == std::string::npos) end = s.size();
        char* stop = nullptr;
        std::string part = s.substr(start, end - start);
        double f = strtod(part.c_str(), &stop);
        if (part.empty() || *stop || f <= 0) return false;
        out->push_back(f);
        start = end + 1;
    }
    return !out->empty();
}

// Accepts a whole decimal number from lo to hi inclusive and leaves out untouched otherwise.
// Overflow needs no errno check, since strtol then returns the extreme long value, which lies
// outside the ranges used here.
bool ParseInt(const char* text, long lo, long hi, long* out) {
    char* stop = nullptr;
    long v = strtol(text, &stop, 10);
    if (!*text || *stop || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string kind = argv[1];
    const std::string out = argv[2];
    if (kind != "wav" && kind != "flac") return Usage();

    long rate = 44100, channels = 2, bits = 16, blocksize = 4096;
    double seconds = 2.0;
    bool stateLength = true;
    std::vector<double> freqs = {261.63, 329.63, 392.0};
    const Encoding* enc = &kEncodings[1];
    // The kind is settled before this loop because some options belong to one kind only. A
    // repeated option overrides the earlier one.
    for (int i = 3; i < argc; ++i) {
        const std::string opt = argv[i];
        const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        // Handled before the check for a value because it takes none and may be the last argument.
        if (opt == "--no-length" && kind == "flac") {
            stateLength = false;
            continue;
        }
        if (!val) return Usage();
        // Steps over the value so the next pass starts at an option.
        ++i;
        if (opt == "--rate") {
            ok = ParseInt(val, 1, 655350, &rate);
        } else if (opt == "--channels") {
            ok = ParseInt(val, 1, 8, &channels);
        } else if (opt == "--seconds") {
            char* stop = nullptr;
            seconds = strtod(val, &stop);
            ok = *stop == '\0' && seconds > 0 && seconds <= 3600;
        } else if (opt == "--freq") {
            ok = ParseFreqs(val, &freqs);
        } else if (opt == "--bits" && kind == "flac") {
            ok = ParseInt(val, 4, 32, &bits);
        } else if (opt == "--blocksize" && kind == "flac") {
            ok = ParseInt(val, 16, 65535, &blocksize);
        } else if (opt == "--encoding" && kind == "wav") {
            // Clears the default so that an unknown name leaves null, which becomes a usage error
            // before enc is read.
            enc = nullptr;
            for (const Encoding& e : kEncodings)
                if (strcmp(e.name, val) == 0) enc = &e;
            ok = enc != nullptr;
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "mkfixture: bad option %s %s\n", opt.c_str(), val);
            return Usage();
        }
    }

    // A partial frame is dropped: 0.0001 s at 44100 Hz is 4.41, giving 4 frames.
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::string err;
    if (kind == "wav") {
        fixtures::Pcm32 pcm = fixtures::Chord(enc->bits, rate, channels, frames, freqs, 0.5);
        err = fixtures::WriteWav(out, pcm, enc->bits, enc->subformat);
    } else {
        fixtures::FlacOptions opt;
        opt.blocksize = static_cast<unsigned>(blocksize);
        opt.stateLength = stateLength;
        fixtures::Pcm32 pcm = fixtures::Chord(bits, rate, channels, frames, freqs, 0.5);
        err = fixtures::WriteFlac(out, pcm, bits, opt);
    }
    // Both writers report through this string, where empty means success.
    if (!err.empty()) {
        fprintf(stderr, "mkfixture: %s: %s\n", out.c_str(), err.c_str());
        return 1;
    }
    return 0;
}
