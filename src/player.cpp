#include "player.hpp"

#include <3ds.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cmath>
#include <vector>

#include "debug.hpp"
#include "error.hpp"
#include "file.hpp"
#include "formats/flac.hpp"
#include "formats/midi.hpp"
#include "formats/mp3.hpp"
#include "formats/netfmt.hpp"
#include "formats/opus.hpp"
#include "formats/vorbis.hpp"
#include "formats/wav.hpp"
#include "network/net.hpp"
#include "transport/nettransport.hpp"
#include "transport/stdiotransport.hpp"

namespace {
std::atomic<bool> stop{true};
std::atomic<bool> skip{false};

// Set up before any thread exists: a stop or quit may signal it before the
// first track's set-up.
LightEvent soundEvent = [] {
    LightEvent event;
    LightEvent_Init(&event, RESET_ONESHOT);
    return event;
}();

// The current decoder. The playback thread holds decoderMutex for every
// decoder operation and while it replaces or destroys the decoder; a seek
// takes it when it is free. What the screens read every frame (length,
// position, rate, name) is published beside it after every decoder
// operation, so a decode that blocks on a slow stream never stalls the user
// interface.
std::mutex decoderMutex;
std::unique_ptr<Decoder> decoder;
// A seek asked for while the playback thread was inside a decoder operation
// (a stream can wait there on the network for long): the playback thread
// makes it before its next one. -1: none.
std::atomic<int64_t> pendingSeek{-1};
// Under decoderMutex: how often the decoder was moved to a new place, which
// drops whatever part of a sample frame its last output left undelivered.
uint32_t decoderMoves = 0;
std::atomic<bool> haveDecoder{false};
std::atomic<uint32_t> curLength{0};
std::atomic<uint32_t> curPosition{0};
std::atomic<uint32_t> curRate{0};
std::string curName;  // under nameMutex
std::mutex nameMutex;

std::mutex infoMutex;

// The current track's stream, so that stop and skip can end a network wait
// at once instead of waiting on a stalled server.
std::mutex netMutex;
NetTransport* activeStream = nullptr;

void cancelStream() {
    std::lock_guard<std::mutex> lock(netMutex);
    if (activeStream) activeStream->Cancel();
}

// Makes a track's stream reachable by cancelStream for as long as it lives.
struct StreamRegistration {
    explicit StreamRegistration(FileTransport* transport, int filetype) {
        if (filetype != FMT_NETWORK || !transport) return;
        std::lock_guard<std::mutex> lock(netMutex);
        activeStream = static_cast<NetTransport*>(transport);
        // A request that came before the stream existed still counts.
        if (stop || skip) activeStream->Cancel();
    }
    ~StreamRegistration() {
        std::lock_guard<std::mutex> lock(netMutex);
        activeStream = nullptr;
    }
    StreamRegistration(const StreamRegistration&) = delete;
    StreamRegistration& operator=(const StreamRegistration&) = delete;
};

// A stream that failed because the user stopped or skipped it is no error.
bool cancelledStream(int filetype) { return filetype == FMT_NETWORK && (stop || skip); }

ndspWaveBuf waveBuf[2];

// With decoderMutex held. A decoder may revise its length while it decodes
// (an MP3 without a length header), so both are read again after every
// operation.
void publishProgress() {
    curLength = decoder->Length();
    curPosition = decoder->Position();
}

// With decoderMutex held.
void publishDecoder() {
    publishProgress();
    curRate = decoder->Samplerate();
    {
        std::lock_guard<std::mutex> lock(nameMutex);
        curName = decoder->GetDecoderName();
    }
    haveDecoder = true;
}

// With decoderMutex held.
void unpublishDecoder() {
    haveDecoder = false;
    curLength = 0;
    curPosition = 0;
    curRate = 0;
    std::lock_guard<std::mutex> lock(nameMutex);
    curName.clear();
}

bool noDecoder() { return stop || !haveDecoder; }

std::string displayName(int filetype, const std::string& filepath) {
    if (filetype == FMT_NETWORK) return http_redact(filepath);
    size_t slash = filepath.rfind('/');
    return slash == std::string::npos ? filepath : filepath.substr(slash + 1);
}

// With decoderMutex held.
void applyPendingSeek() {
    int64_t target = pendingSeek.exchange(-1);
    if (target < 0) return;
    // A seek beyond the length does nothing, so it keeps a cut frame whole.
    if ((uint32_t)target <= decoder->Length()) ++decoderMoves;
    decoder->Seek((uint32_t)target);
    publishProgress();
}

// Speakers as the bits of a WAVE_FORMAT_EXTENSIBLE channel mask, those that
// the mix hears. kSpeakerBits adds the top speakers; a mask with a bit beyond
// them names no layout.
enum Speaker : uint32_t {
    FL = 0x1,
    FR = 0x2,
    FC = 0x4,
    LFE = 0x8,
    BL = 0x10,
    BR = 0x20,
    FLC = 0x40,
    FRC = 0x80,
    BC = 0x100,
    SL = 0x200,
    SR = 0x400,
};
const uint32_t kSpeakerBits = 0x3FFFF;

// The speaker of each channel, in the order the decoder delivers them (0:
// none that is heard). A mask that names as many speakers as there are
// channels says it, channel by channel from its lowest bit. Without one the
// count says it, in the order of the format: WAV and FLAC put the front pair
// first, Ogg puts the centre between them. Files of more than eight
// channels without a mask play their front pair.
std::vector<uint32_t> channelSpeakers(int channels, uint32_t mask, bool oggOrder) {
    std::vector<uint32_t> speakers;
    if ((mask & ~kSpeakerBits) == 0 && std::bitset<32>(mask).count() == (size_t)channels) {
        for (uint32_t bit = 1; bit & kSpeakerBits; bit <<= 1)
            if (mask & bit) speakers.push_back(bit);
        return speakers;
    }
    if (channels > 8) {
        speakers = {FL, FR};
        speakers.resize((size_t)channels, 0);
        return speakers;
    }
    static const uint32_t waveMasks[] = {FL | FR | FC,
                                         FL | FR | BL | BR,
                                         FL | FR | FC | BL | BR,
                                         FL | FR | FC | LFE | BL | BR,
                                         FL | FR | FC | LFE | BC | SL | SR,
                                         FL | FR | FC | LFE | BL | BR | SL | SR};
    if (!oggOrder) return channelSpeakers(channels, waveMasks[channels - 3], false);
    static const std::vector<uint32_t> oggOrders[] = {
        {FL, FC, FR}, {FL, FR, BL, BR}, {FL, FC, FR, BL, BR}, {FL, FC, FR, BL, BR, LFE}, {FL, FC, FR, SL, SR, BC, LFE},
        {FL, FC, FR, SL, SR, BL, BR, LFE}};
    return oggOrders[channels - 3];
}

// Files of more than two channels reach the DSP as stereo. Each channel is
// mixed by its speaker, which the file's channel mask names where the file
// states one that fits, and the channel count elsewhere (channelSpeakers),
// as ffmpeg mixes them by default: front pairs in full, centre, side and
// back speakers at -3 dB, back centre at -6 dB into both sides, no LFE and
// no top speakers, all scaled down so that full scale cannot clip. Made with
// decoderMutex held.
class Downmix {
public:
    Downmix(int channels, uint32_t mask, bool oggOrder, uint32_t buffsize)
        : channels(channels), gains((size_t)channels * 2, 0.0f), input(buffsize + channels) {
        const std::vector<uint32_t> speakers = channelSpeakers(channels, mask, oggOrder);
        const float s = (float)M_SQRT1_2;
        for (size_t i = 0; i < speakers.size(); ++i) {
            float* g = &gains[i * 2];
            switch (speakers[i]) {
                case FL:
                case FLC: g[0] = 1; break;
                case FR:
                case FRC: g[1] = 1; break;
                case FC: g[0] = g[1] = s; break;
                case BL:
                case SL: g[0] = s; break;
                case BR:
                case SR: g[1] = s; break;
                case BC: g[0] = g[1] = 0.5f; break;
                default: break;  // LFE, top speakers
            }
        }
        float sum[2] = {0, 0};
        for (size_t i = 0; i < gains.size(); ++i) sum[i % 2] += gains[i];
        const float scale = std::max(1.0f, std::max(sum[0], sum[1]));
        for (float& g : gains) g /= scale;
    }

    // Where the decoder writes, with decoderMutex held: after the values of
    // a frame that the last buffer cut, unless the decoder moved since then.
    // It dropped that frame's rest and starts on a frame boundary, and so
    // does the mix.
    int16_t* Target() {
        if (moves != decoderMoves) {
            moves = decoderMoves;
            carried = 0;
        }
        return input.data() + carried;
    }

    // Mixes the whole frames of `written` new values into out as stereo and
    // answers their count; the values of a cut frame wait for the next call.
    uint32_t Run(uint32_t written, int16_t* out) {
        const size_t values = carried + written, frames = values / channels;
        for (size_t f = 0; f < frames; ++f) {
            const int16_t* in = &input[f * channels];
            float mixed[2] = {0, 0};
            for (int c = 0; c < channels; ++c) {
                mixed[0] += in[c] * gains[c * 2];
                mixed[1] += in[c] * gains[c * 2 + 1];
            }
            for (int side = 0; side < 2; ++side)
                out[f * 2 + side] = (int16_t)std::clamp(std::lrint(mixed[side]), -32768L, 32767L);
        }
        carried = values - frames * channels;
        std::copy(input.begin() + frames * channels, input.begin() + values, input.begin());
        return (uint32_t)frames;
    }

private:
    int channels;
    std::vector<float> gains;  // left and right per channel
    std::vector<int16_t> input;
    size_t carried = 0;
    uint32_t moves = decoderMoves;
};

bool inFlight(const ndspWaveBuf& buf) {
    // The DSP service advances the status from its own thread.
    u32 status = __atomic_load_n(&buf.status, __ATOMIC_ACQUIRE);
    return status == NDSP_WBUF_QUEUED || status == NDSP_WBUF_PLAYING;
}

// The two wave buffers are kept queued on channel 0 until the decoder runs
// dry or a stop or skip arrives. Answers whether the decoder ran dry.
bool playbackLoop(playbackInfo_t* info, Downmix* downmix) {
    bool lastbuf = false;
    while (!stop && !skip) {
        if (pendingSeek >= 0) {
            std::lock_guard<std::mutex> lock(decoderMutex);
            applyPendingSeek();
        }
        for (ndspWaveBuf& buf : waveBuf) {
            if (inFlight(buf)) continue;
            uint32_t written, channels = 1, bytes = 0;
            {
                std::lock_guard<std::mutex> lock(decoderMutex);
                written = decoder->Decode(downmix ? downmix->Target() : buf.data_pcm16);
                if (written > 0) {
                    channels = (uint32_t)decoder->Channels();
                    bytes = decoder->Buffsize() * 2;
                }
                publishProgress();
            }
            if (written == 0) {
                lastbuf = true;
                continue;
            }
            buf.nsamples = downmix ? downmix->Run(written, buf.data_pcm16) : written / (channels ? channels : 1);
            if (buf.nsamples == 0) continue;
            DSP_FlushDataCache(buf.data_pcm16, bytes);
            ndspChnWaveBufAdd(0, &buf);
        }
        if (lastbuf) return true;
        if (!ndspChnIsPaused(0)) {
            std::lock_guard<std::mutex> lock(decoderMutex);
            if (decoder->AllowUpdateInfo()) {
                std::lock_guard<std::mutex> infoLock(infoMutex);
                decoder->UpdateInfo(&info->fileMeta);
            }
        }
        LightEvent_Wait(&soundEvent);
    }
    return false;
}

// The end of a track that ran dry is heard: the buffers still queued play
// out, unless a stop or skip ends them at once.
void playOut() {
    while (!stop && !skip && (inFlight(waveBuf[0]) || inFlight(waveBuf[1]))) LightEvent_Wait(&soundEvent);
}

void destroyDecoder() {
    std::unique_ptr<Decoder> old;
    {
        std::lock_guard<std::mutex> lock(decoderMutex);
        unpublishDecoder();
        old = std::move(decoder);
    }
    old.reset();
}
}  // namespace

void audioCallback(void*) {
    if (stop || skip) return;
    LightEvent_Signal(&soundEvent);
}

void Player::ClearMetadata(metaInfo_t* fileMeta) {
    fileMeta->Title.clear();
    fileMeta->Album.clear();
    fileMeta->Artist.clear();
    fileMeta->Year.clear();
    fileMeta->Comment.clear();
    fileMeta->Genre.clear();
    fileMeta->isParsed = false;
}

std::unique_ptr<FileTransport> Player::GetTransport(int filetype) {
    if (filetype <= FILE_MIDI) {
        DEBUG("Using stdio transport.\n");
        return std::make_unique<StdioTransport>();
    }
    if (filetype == FMT_NETWORK) {
        DEBUG("Using network transport.\n");
        return std::make_unique<NetTransport>();
    }
    DEBUG("No transport avaliable.\n");
    return nullptr;
}

std::unique_ptr<Decoder> Player::GetFormat(const playbackInfo_t* playbackInfo, int filetype, FileTransport* transport) {
    const char* path = playbackInfo->filepath.c_str();
    std::unique_ptr<Decoder> dec;
    switch (filetype) {
        case FILE_WAV:
            DEBUG("Attempting to load the Wav decoder.\n");
            dec = std::make_unique<WavDecoder>(path);
            break;
        case FILE_FLAC:
            DEBUG("Attempting to load the Flac decoder.\n");
            dec = std::make_unique<FlacDecoder>(path);
            break;
        case FILE_VORBIS:
            DEBUG("Attempting to load the Vorbis decoder.\n");
            dec = std::make_unique<VorbisDecoder>(path);
            break;
        case FILE_OPUS:
            DEBUG("Attempting to load the Opus decoder.\n");
            dec = std::make_unique<OpusDecoder>(transport);
            break;
        case FILE_MP3:
            DEBUG("Attempting to load the Mp3 decoder.\n");
            dec = std::make_unique<Mp3Decoder>(transport);
            break;
        case FILE_MIDI: {
            DEBUG("Attempting to load the Midi decoder.\n");
            std::string config;
            {
                std::lock_guard<std::mutex> lock(infoMutex);
                config = playbackInfo->settings.wildMidiConfig;
            }
            dec = std::make_unique<MidiDecoder>(path, config.c_str());
            break;
        }
        case FMT_NETWORK:
            DEBUG("Attempting to load the Network decoder.\n");
            dec = Netfmt::GetFormat(transport);
            break;
        default:
            DEBUG("No decoder found.\n");
            break;
    }
    if (dec && dec->GetIsInit()) return dec;
    dec.reset();
    if (!cancelledStream(filetype)) Error::Add(1002);
    return nullptr;
}

void Player::Play(playbackInfo_t* playbackInfo) {
    skip = false;
    LightEvent_Clear(&soundEvent);

    int filetype = File::GetFileType(playbackInfo->filepath);
    if (filetype < 0) {
        Error::Add(1003);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(infoMutex);
        playbackInfo->filename = displayName(filetype, playbackInfo->filepath);
    }

    std::unique_ptr<FileTransport> transport = GetTransport(filetype);
    StreamRegistration registration(transport.get(), filetype);
    std::unique_ptr<Decoder> dec;
    if (!transport) {
        Error::Add(1002, "Failed initalize transport.");
        DEBUG("Failed to initalize transport.\n");
    } else if (transport->f_open(playbackInfo->filepath.c_str(), "rb") != 0) {
        std::string text = transport->GetError();
        if (!cancelledStream(filetype))
            Error::Add(1002, text.empty() ? std::string("Failed to open transport.") : text);
        DEBUG("Failed to open transport.\n");
    } else {
        dec = GetFormat(playbackInfo, filetype, transport.get());
    }
    if (!dec) {
        DEBUG("Decoder could not be initalized.\n");
        return;
    }

    int16_t* audioBuffer;
    uint32_t buffsize;
    std::unique_ptr<Downmix> downmix;
    {
        std::lock_guard<std::mutex> lock(decoderMutex);
        decoder = std::move(dec);
        pendingSeek = -1;
        publishDecoder();
        {
            std::lock_guard<std::mutex> infoLock(infoMutex);
            decoder->GetInfo(&playbackInfo->fileMeta);
        }
        buffsize = decoder->Buffsize();
        const int channels = decoder->Channels();
        if (channels > 2)
            downmix = std::make_unique<Downmix>(channels, decoder->ChannelMask(), decoder->OggChannelOrder(), buffsize);
        audioBuffer = static_cast<int16_t*>(linearAlloc((size_t)buffsize * 4));
        if (audioBuffer) {
            const bool stereo = channels >= 2;
            ndspChnReset(0);
            ndspSetOutputMode(NDSP_OUTPUT_STEREO);
            ndspChnSetInterp(0, stereo ? NDSP_INTERP_POLYPHASE : NDSP_INTERP_LINEAR);
            ndspChnSetRate(0, (float)decoder->Samplerate());
            ndspChnSetFormat(0, stereo ? NDSP_FORMAT_STEREO_PCM16 : NDSP_FORMAT_MONO_PCM16);
            ndspSetCallback(audioCallback, nullptr);
        }
    }
    if (!audioBuffer) {
        // Without DSP memory nothing can be decoded or queued: the track is
        // abandoned like one whose decoder could not be set up.
        Error::Add(1002);
        DEBUG("Decoder could not be initalized.\n");
        {
            std::lock_guard<std::mutex> lock(infoMutex);
            ClearMetadata(&playbackInfo->fileMeta);
        }
        destroyDecoder();
        return;
    }

    for (ndspWaveBuf& buf : waveBuf) buf = ndspWaveBuf{};
    waveBuf[0].data_pcm16 = audioBuffer;
    waveBuf[1].data_pcm16 = audioBuffer + buffsize;

    if (playbackLoop(playbackInfo, downmix.get())) playOut();

    ndspChnReset(0);
    linearFree(audioBuffer);
    {
        std::lock_guard<std::mutex> lock(infoMutex);
        ClearMetadata(&playbackInfo->fileMeta);
    }
    DEBUG("Playback complete.\n");
    destroyDecoder();
}

void PlayerInterface::BeginPlayback() { stop = false; }

void PlayerInterface::AbandonPlayback() { stop = true; }

void PlayerInterface::ThreadMainFunct(void* input) {
    auto* info = static_cast<playbackInfo_t*>(input);
    if (info->usePlaylist == 1) {
        for (size_t i = 0; i < info->playlistfile.filepath.size() && !stop; ++i) {
            info->filepath = info->playlistfile.filepath[i];
            Player::Play(info);
        }
    } else {
        Player::Play(info);
    }
    info->usePlaylist = 0;
    stop = true;
    threadExit(0);
}

bool PlayerInterface::TogglePlayback() {
    bool paused = ndspChnIsPaused(0);
    ndspChnSetPaused(0, !paused);
    DEBUG("Playback %s.\n", paused ? "unpaused" : "paused");
    return !paused;
}

void PlayerInterface::ExitPlayback() {
    DEBUG("Exit Playback called!\n");
    stop = true;
    LightEvent_Signal(&soundEvent);
    cancelStream();
}

void PlayerInterface::SkipPlayback() {
    DEBUG("Exit Playback called!\n");
    skip = true;
    LightEvent_Signal(&soundEvent);
    cancelStream();
}

bool PlayerInterface::IsPlaying() { return !stop; }

bool PlayerInterface::IsPaused() { return stop ? true : ndspChnIsPaused(0); }

uint32_t PlayerInterface::GetTotalLength() { return noDecoder() ? 0 : curLength.load(); }

uint32_t PlayerInterface::GetCurrentPos() { return noDecoder() ? 0 : curPosition.load(); }

uint32_t PlayerInterface::GetCurrentTime() {
    if (noDecoder()) return 0;
    uint32_t rate = curRate;
    return rate ? curPosition / rate : 0;
}

void PlayerInterface::SeekSection(uint32_t location) {
    if (noDecoder()) return;
    // Never wait for a decode, which may be waiting on the network: the
    // playback thread makes the seek after it.
    std::unique_lock<std::mutex> lock(decoderMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        pendingSeek = location;
        LightEvent_Signal(&soundEvent);
        return;
    }
    if (!decoder) return;
    bool oldstate = ndspChnIsPaused(0);
    ndspChnSetPaused(0, true);
    pendingSeek = location;
    applyPendingSeek();
    ndspChnSetPaused(0, oldstate);
}

void PlayerInterface::SeekSectionPercent(uint32_t percent) {
    float target = (float)GetTotalLength() * ((float)percent / 100.0f);
    SeekSection((uint32_t)target);
}

void PlayerInterface::SeekSectionTime(int time) {
    if (noDecoder()) return;
    if (time < 0) time = 0;
    SeekSection((uint32_t)time * curRate.load());
}

std::string PlayerInterface::GetDecoderName() {
    if (noDecoder()) return std::string();
    std::lock_guard<std::mutex> lock(nameMutex);
    return curName;
}

std::unique_lock<std::mutex> PlayerInterface::LockInfo() { return std::unique_lock<std::mutex>(infoMutex); }
