// The engine's view of a format decoder: one track to signed 16-bit
// interleaved PCM. Implementations live beside this file, one per format.
#pragma once

#include <cstdint>
#include <string>

#include "settings.hpp"

class Decoder {
public:
    explicit Decoder(const char* name) : mIsInit(false), mErrInfo(""), decoderName(name) {}
    virtual ~Decoder() {}

    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // True asks the engine to call UpdateInfo after every pass.
    virtual bool AllowUpdateInfo() { return false; }
    virtual void UpdateInfo(metaInfo_t* Meta) { (void)Meta; }
    virtual void GetInfo(metaInfo_t* Meta) = 0;
    // Sample frames per channel.
    virtual uint32_t Position() = 0;
    virtual uint32_t Length() = 0;
    virtual void Seek(uint32_t location) = 0;
    // Writes at most Buffsize() values; 0 ends the track.
    virtual uint32_t Decode(void* buffer) = 0;
    virtual uint32_t Samplerate() = 0;
    virtual uint32_t Buffsize() = 0;
    virtual int Channels() = 0;
    // The speakers that the file names for its channels, as the bits of a
    // WAVE_FORMAT_EXTENSIBLE channel mask (front left 0x1, front right 0x2,
    // centre 0x4, LFE 0x8, back left 0x10, ...), the channels coming in the
    // order of the bits; 0 when the file names none.
    virtual uint32_t ChannelMask() { return 0; }
    // True when more than two channels come in the Ogg order (front left,
    // centre, front right, ...) rather than the WAV order (front left, front
    // right, centre, ...).
    virtual bool OggChannelOrder() { return false; }

    bool GetIsInit() { return mIsInit; }
    const char* GetErrInfo() { return mErrInfo; }
    std::string GetDecoderName() { return decoderName ? std::string(decoderName) : std::string(); }

protected:
    bool mIsInit;
    const char* mErrInfo;
    const char* decoderName;  // stored by reference: a text that lives as long as the program
};
