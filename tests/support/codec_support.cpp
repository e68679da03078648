#include "codec_support.hpp"

#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace codec {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvanta-codec-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr)
        dir = name.data();
}

TempDir::~TempDir() {
    if (!dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

bool run(const std::string& command) {
    int status = system((command + " >/dev/null 2>&1 </dev/null").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool makeTone(const std::string& path, int rate, int channels, double seconds) {
    std::string synth;
    for (int c = 0; c < channels; ++c)
        synth += " sine " + std::to_string(330 + 110 * c);
    return run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + quote(path) +
               " synth " + std::to_string(seconds) + synth + " vol 0.5");
}

bool concatenate(const std::vector<std::string>& parts, const std::string& out) {
    std::vector<uint8_t> all;
    for (const std::string& part : parts) {
        std::vector<uint8_t> bytes = readBytes(part);
        if (bytes.empty())
            return false;
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return writeBytes(out, all);
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    fclose(f);
    return bytes;
}

std::vector<int16_t> referenceDecode(const std::string& path, int rate, int channels, const std::string& decoder) {
    std::string command = "ffmpeg -hide_banner -loglevel error -nostdin " +
                          (decoder.empty() ? std::string() : "-c:a " + decoder + " ") + "-i " + quote(path) +
                          " -f s16le -acodec pcm_s16le -ar " + std::to_string(rate) + " -ac " +
                          std::to_string(channels) + " - 2>/dev/null";
    std::vector<int16_t> pcm;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return pcm;
    int16_t chunk[16384];
    size_t got;
    while ((got = fread(chunk, sizeof(int16_t), 16384, pipe)) > 0)
        pcm.insert(pcm.end(), chunk, chunk + got);
    pclose(pipe);
    return pcm;
}

int openDescriptors() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(d);
    return count - 1;  // the directory stream's own descriptor
}

int FileSource::f_open(const char* filename, const char* mode) {
    file = fopen(filename, mode);
    return file != nullptr ? 0 : errno;
}

void FileSource::f_close() {
    if (file != nullptr) {
        fclose(file);
        file = nullptr;
    }
}

int64_t FileSource::f_read(void* ptr, int64_t size, int64_t nmemb) {
    if (file == nullptr)
        return -1;
    return static_cast<int64_t>(fread(ptr, static_cast<size_t>(size), static_cast<size_t>(nmemb), file));
}

int FileSource::f_seek(int64_t offset, int whence) {
    ++seekCalls;
    if (file == nullptr || !canSeek)
        return -1;
    return fseeko(file, offset, whence) == 0 ? 0 : -1;
}

int64_t FileSource::f_tell() {
    if (file == nullptr || !canSeek)
        return -1;
    return ftello(file);
}

int64_t FileSource::f_size() {
    if (file == nullptr || !canSeek)
        return -1;
    off_t here = ftello(file);
    fseeko(file, 0, SEEK_END);
    off_t size = ftello(file);
    fseeko(file, here, SEEK_SET);
    return size;
}

bool FileSource::f_eof() {
    return file == nullptr || feof(file) != 0;
}

Decoded decodeAll(Decoder& decoder, size_t maxCalls) {
    constexpr size_t guard = 4096;
    constexpr int16_t pattern = 0x5a5a;
    Decoded out;
    const size_t capacity = decoder.Buffsize();
    std::vector<int16_t> buffer(capacity + guard);
    for (size_t call = 0; call < maxCalls; ++call) {
        std::fill(buffer.begin() + static_cast<long>(capacity), buffer.end(), pattern);
        uint32_t got = decoder.Decode(buffer.data());
        if (std::any_of(buffer.begin() + static_cast<long>(capacity), buffer.end(),
                        [](int16_t v) { return v != pattern; }) ||
            got > capacity)
            out.overflow = true;
        out.counts.push_back(got);
        if (got == 0)
            break;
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
        steps.push_back({decoder.Position(), meta->Title, meta->Artist});
    }
    return steps;
}

std::vector<size_t> oggPages(const std::vector<uint8_t>& bytes) {
    std::vector<size_t> pages;
    for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
        if (memcmp(&bytes[i], "OggS", 4) == 0)
            pages.push_back(i);
    }
    return pages;
}

// Correlation of the first channel of a and b with b shifted by `lag` frames.
static double correlationAt(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int channels, long lag,
                            size_t window) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < window; ++i) {
        long j = static_cast<long>(i) + lag;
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
        long j = static_cast<long>(i) + result.lag;
        if (j < 0)
            continue;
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
