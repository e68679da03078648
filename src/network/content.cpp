/*
 * Turns a Content-Type header value into the player's code by searching groups of MIME names.
 * getContentType cuts the value at the first ';' and walks the groups in table order, so the
 * position of a group in mimes determines the returned code.
 */
#include "network/content.hpp"

#include <cstring>
#include <strings.h>

#include "debug.hpp"

const char* const mime_mpeg3[] = {"audio/mpeg",  "audio/x-mpeg",  "audio/mp3", "audio/x-mp3",       "audio/mpeg3",
                                  "audio/x-mpeg3", "audio/mpg", "audio/x-mpg", "audio/x-mpegaudio", nullptr};
const char* const mime_ogg[] = {"audio/ogg",    "audio/x-ogg",    "application/ogg",    "application/x-ogg",
                                "audio/vorbis", "audio/x-vorbis", "application/vorbis", "application/x-vorbis",
                                nullptr};
const char* const mime_m3u[] = {"audio/mpegurl", "audio/mpeg-url", "audio/x-mpegurl", nullptr};
const char* const mime_pls[] = {"audio/x-scpls", "audio/scpls", "application/pls", nullptr};
// Inserting or moving a group shifts the codes computed from its index. The closing null ends the
// outer loop.
const char* const* const mimes[] = {mime_mpeg3, mime_ogg, mime_m3u, mime_pls, nullptr};

int getContentType(const char* content_type) {
    DEBUG("Content-Type: %s\n", content_type);
    const char* params = strchr(content_type, ';');
    size_t len = params ? (size_t)(params - content_type) : strlen(content_type);
    if (params) DEBUG("Warning: additional info in content-type ignored (%s)\n", params);

    // The group order gives each group's code: CONTENT_MPEG3, CONTENT_OGG, LIST_M3U, LIST_PLS.
    for (int group = 0; mimes[group]; group++) {
        for (const char* const* entry = mimes[group]; *entry; entry++) {
            // "audio/mpegurl" has 13 characters, so the shorter "audio/mpeg" is passed over and
            // the match comes in group 2, giving CONTENT_MPEG3 + 2.
            if (strlen(*entry) >= len && strncasecmp(*entry, content_type, len) == 0) return CONTENT_MPEG3 + group;
        }
    }
    return CONTENT_UNKNOWN;
}
