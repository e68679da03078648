// The playback engine: the playback thread, one track from detection to
// clean-up, the decoder choice, and the control interface of the screens.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "formats/decoder.hpp"
#include "settings.hpp"
#include "transport/transport.hpp"

namespace Player {
void Play(playbackInfo_t* playbackInfo);
void ClearMetadata(metaInfo_t* fileMeta);
std::unique_ptr<FileTransport> GetTransport(int filetype);
std::unique_ptr<Decoder> GetFormat(const playbackInfo_t* playbackInfo, int filetype, FileTransport* transport);
}  // namespace Player

namespace PlayerInterface {
// Arms the engine for a new playback thread: call it right before creating
// the thread, so a stop requested before the thread gets to run is kept.
void BeginPlayback();
// Undoes BeginPlayback when the thread could not be created, so the screens
// do not report a playback that nothing performs.
void AbandonPlayback();
void ThreadMainFunct(void* input);

bool TogglePlayback();
void ExitPlayback();
void SkipPlayback();
bool IsPlaying();
bool IsPaused();
uint32_t GetTotalLength();
uint32_t GetCurrentPos();
uint32_t GetCurrentTime();
void SeekSection(uint32_t location);
void SeekSectionPercent(uint32_t percent);
void SeekSectionTime(int time);
std::string GetDecoderName();

// Guards the record's display name, metadata and MIDI patch-set path, which
// the playback thread writes while the screens read them (and the settings
// screen writes the patch-set path). Hold it while touching those fields.
std::unique_lock<std::mutex> LockInfo();
}  // namespace PlayerInterface

void audioCallback(void*);
