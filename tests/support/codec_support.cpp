/*
 * Supports decoder tests by making input files, driving a decoder to its end and measuring what
 * came out. Tone files and shell commands go through the shared fixtures, and the Ogg helpers
 * derive damaged inputs from a good file by looking for page marks. Both playback loops call
 * Decode until it returns 0 or the call limit is hit. Comparison works in two passes: it first
 * searches for the lag at which the first channels match best, then gathers statistics over every
 * channel at that lag.
 */
#include "codec_support.hpp"

#include <dirent.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace codec {

bool run(const std::string& command) {
    // Input from /dev/null gives a tool that prompts an end of file instead of a wait on the
    // terminal.
    return fixtures::Run(command + " 2>&1 </dev/null") == 0;
}

bool makeTone(const std::string& path, int rate, int channels, double seconds) {
    // Adding 0.5 before the cast rounds to the nearest frame: 0.5 s at 11025 Hz is 5512.5, which
    // becomes 5513.
    size_t frames = static_cast<size_t>(seconds * rate + 0.5);
    return fixtures::WriteWav(path, fixtures::Chord16(rate, channels, frames, {330.0}), SF_FORMAT_PCM_16).empty();
}

bool concatenate(const std::vector<std::string>& parts, const std::string& out) {
    std::vector<uint8_t> all;
    for (const std::string& part : parts) {
        std::vector<uint8_t> bytes = fixtures::ReadFile(part);
        // ReadFile returns the same empty vector for a missing file and an empty one, so either
        // fails here, before the output is touched.
        if (bytes.empty())
            return false;
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return fixtures::WriteFile(out, all);
}

int openDescriptors() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent* entry = readdir(d)) {
        // Skips the "." and ".." entries, which are not descriptors.
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(d);
    return count - 1;  // the directory stream's own descriptor
}

bool stillOpen(FileTransport& source) {
    uint8_t byte;
    return source.f_read(&byte, 1, 1) != -1;
}

Decoded decodeAll(Decoder& decoder, size_t maxCalls) {
    constexpr size_t guard = 4096;
    constexpr int16_t pattern = 0x5a5a;
    Decoded out;
    const size_t capacity = decoder.Buffsize();
    std::vector<int16_t> buffer(capacity + guard);
    for (size_t call = 0; call < maxCalls; ++call) {
        // The guard is refilled before each call, because a write past the buffer in one call
        // would otherwise mark the following ones too.
        std::fill(buffer.begin() + static_cast<long>(capacity), buffer.end(), pattern);
        uint32_t got = decoder.Decode(buffer.data());
        if (std::any_of(buffer.begin() + static_cast<long>(capacity), buffer.end(),
                        [](int16_t v) { return v != pattern; }) ||
            got > capacity)
            out.overflow = true;
        // The final 0 is recorded as well, so counts ends in 0 when the decoder finished and holds
        // no 0 when maxCalls stopped it.
        out.counts.push_back(got);
        if (got == 0)
            break;
        // A count above capacity is already flagged as overflow; clamping it keeps guard values
        // out of the PCM and the copy inside the buffer.
        out.pcm.insert(out.pcm.end(), buffer.begin(), buffer.begin() + std::min<size_t>(got, capacity));
    }
    return out;
}

std::vector<MetaStep> playWithUpdates(Decoder& decoder, metaInfo_t* meta, size_t maxCalls) {
    std::vector<MetaStep> steps;
    std::vector<int16_t> buffer(decoder.Buffsize());
    decoder.GetInfo(meta);
    for (size_t call = 0; call < maxCalls; ++call) {
        if (decoder.Decode(buffer.data()) == 0)
            break;
        if (decoder.AllowUpdateInfo())
            decoder.UpdateInfo(meta);
        // Recorded after the update, so step i shows the tags as they stand once call i is done.
        // The call that returns 0 adds no step.
        steps.push_back({decoder.Position(), meta->Title, meta->Artist});
    }
    return steps;
}

std::vector<size_t> oggPages(const std::vector<uint8_t>& bytes) {
    std::vector<size_t> pages;
    // Writing the bound as i + 4 avoids the unsigned wrap that size() - 4 would give on inputs
    // shorter than four bytes.
    for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
        if (memcmp(&bytes[i], "OggS", 4) == 0)
            pages.push_back(i);
    }
    return pages;
}

std::vector<uint8_t> scrambledMiddle(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out = bytes;
    // For 300 bytes this rewrites offsets 100 to 149. The product is taken before the shift, so
    // offset 100 gets 791900 >> 3 = 98987, whose low byte is 171.
    for (size_t i = out.size() / 3; i < out.size() / 2; ++i)
        out[i] = static_cast<uint8_t>(i * 7919u >> 3);
    return out;
}

std::vector<BrokenFile> brokenOggFiles(const std::vector<uint8_t>& good, const std::vector<uint8_t>& otherCodec) {
    const std::vector<size_t> pages = oggPages(good);
    // Ten bytes into the second page falls inside its page header, which takes at least 27 bytes
    // in Ogg. With fewer than two pages nothing is cut.
    const size_t headersCut = pages.size() > 1 ? pages[1] + 10 : good.size();
    return {
        {"empty", {}, false},
        {"not ogg", std::vector<uint8_t>(4096, 'x'), false},
        {"other codec", otherCodec, false},
        {"headers cut", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(headersCut)), false},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), true},
        {"corrupt middle", scrambledMiddle(good), true},
    };
}

// Correlation of the first channel of a and b with b shifted by `lag` frames.
static double correlationAt(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int channels, long lag,
                            size_t window) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < window; ++i) {
        long j = static_cast<long>(i) + lag;
        // The sign is tested first, since a negative j would turn into a huge index once cast to
        // size_t.
        if (j < 0 || static_cast<size_t>(j) * channels >= b.size() || i * channels >= a.size())
            continue;
        double x = a[i * channels], y = b[static_cast<size_t>(j) * channels];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

Agreement compare(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int channels, long maxLag) {
    Agreement result;
    // Search a stretch with signal in it, past any encoder start-up.
    const size_t window = std::min<size_t>(16384, a.size() / channels);
    // Lies below the lowest possible correlation of -1, so the first lag is accepted. Ties keep
    // the earlier lag: two silent signals score 0 throughout and end up with -maxLag.
    double best = -2;
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double c = correlationAt(a, b, channels, lag, window);
        if (c > best) {
            best = c;
            result.lag = lag;
        }
    }
    double sumA = 0, sumB = 0, sumAB = 0, sumAA = 0, sumBB = 0, sumDiff = 0;
    size_t n = 0;
    for (size_t i = 0; i * channels < a.size(); ++i) {
        // With a lag of 3, frame 0 of a is paired with frame 3 of b.
        long j = static_cast<long>(i) + result.lag;
        if (j < 0)
            continue;
        // Both indices only grow, so the first incomplete frame on either side ends the
        // comparison.
        if (static_cast<size_t>(j + 1) * channels > b.size() || (i + 1) * channels > a.size())
            break;
        for (int c = 0; c < channels; ++c) {
            double x = a[i * channels + c], y = b[static_cast<size_t>(j) * channels + c];
            sumA += x;
            sumB += y;
            sumAB += x * y;
            sumAA += x * x;
            sumBB += y * y;
            sumDiff += (x - y) * (x - y);
            result.maxAbsDiff = std::max(result.maxAbsDiff, static_cast<int>(std::fabs(x - y)));
            ++n;
        }
    }
    result.framesCompared = n / static_cast<size_t>(channels);
    if (n > 0) {
        // Unlike the lag search, this subtracts the means, so a constant offset shared by both
        // signals does not raise the correlation. A signal with no variance gives 0 rather than a
        // division by zero.
        double cov = sumAB - sumA * sumB / n;
        double va = sumAA - sumA * sumA / n, vb = sumBB - sumB * sumB / n;
        result.correlation = va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0;
        result.rmsDiff = std::sqrt(sumDiff / n);
    }
    return result;
}

double rms(const std::vector<int16_t>& pcm) {
    double sum = 0;
    for (int16_t v : pcm)
        sum += static_cast<double>(v) * v;
    return pcm.empty() ? 0 : std::sqrt(sum / pcm.size());
}

}  // namespace codec
