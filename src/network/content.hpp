// Content types of internet-radio responses: the MIME names we recognise,
// grouped by what the player does with them.
#pragma once

#include "transport/transport.hpp"

// Indexes of the groups in `mimes`.
enum {
    M_MPEG3 = 0,
    M_OGG = 1,
    M_M3U = 2,
    M_PLS = 3,
};

// Each group ends in a null entry; so does the table of groups.
extern const char* const mime_mpeg3[];
extern const char* const mime_ogg[];
extern const char* const mime_m3u[];
extern const char* const mime_pls[];
extern const char* const* const mimes[];

// The content-type code (CONTENT_*, LIST_*) of a Content-Type header value.
// The MIME part (before any ';', untrimmed) matches an entry it is a
// case-insensitive prefix of; the first match in table order decides.
int getContentType(const char* content_type);
