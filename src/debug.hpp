// The debug log: "/3ds/orvanta/recent.log" with four older generations,
// mirrored to standard error. Every call site logs through DEBUG, which puts
// "[file] line: " in front of the message.
#pragma once

#include <cstdio>

void debug_init(bool use_file);
void debug_perform(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug_exit();

// The file name alone, as the compiler knows the source; resolved at compile time.
constexpr const char* debug_basename(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

#define DEBUG(fmt, ...) debug_perform("[%s] %d: " fmt, debug_basename(__FILE__), __LINE__, ##__VA_ARGS__)
