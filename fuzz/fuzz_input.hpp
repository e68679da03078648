// The fuzzers' input as a file: the readers under test take paths.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

// A file of this process's own, rewritten with each input.
inline const std::string& InputFile(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/orvanta-fuzz-" + std::to_string(getpid());
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out) {
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    }
    return path;
}
