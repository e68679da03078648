// The shared records: settings, named playlists, track metadata and the one
// playback record that the screens and the playback thread share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum Language : uint8_t {
    LANG_SYSTEM = 0,
    LANG_JP = 1,
    LANG_EN = 2,
    LANG_FR = 3,
    LANG_DE = 4,
    LANG_IT = 5,
    LANG_ES = 6,
    LANG_ZH = 7,
    LANG_KO = 8,
    LANG_NL = 9,
    LANG_PT = 10,
    LANG_RU = 11,
    LANG_TW = 12,
};

struct playlist_t {
    std::string name;
    std::vector<std::string> filepath;  // in play order
};

typedef std::vector<playlist_t> playvec;

struct settings_t {
    std::string wildMidiConfig;  // MIDI patch-set configuration path
    uint32_t theme = 0;          // stored and written back only
    int language = LANG_SYSTEM;  // a Language value, or a number read unchanged
    playvec playlist;            // the named playlists of the settings file
};

struct metaInfo_t {
    std::string Title;
    std::string Album;
    std::string Artist;
    std::string Year;
    std::string Comment;
    std::string Genre;
    bool isSupported = false;
    bool isParsed = false;
};

struct playbackInfo_t {
    std::string filepath;  // path or stream address being played
    std::string filename;  // display name
    metaInfo_t fileMeta;
    settings_t settings;
    playlist_t playlistfile;  // the playlist being played
    int usePlaylist = 0;      // 1: play playlistfile
    uint32_t selectPlaylistOffset = 0;
};
