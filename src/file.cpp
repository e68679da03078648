#include "file.hpp"

#include <cstdio>

int File::Exists(const std::string& filepath) {
    FILE* fp = fopen(filepath.c_str(), "r");
    if (!fp) return 0;
    fclose(fp);
    return 1;
}

int File::Copy(const std::string& filein, const std::string& fileout) {
    FILE* in = fopen(filein.c_str(), "r");
    if (!in) return 1;
    FILE* out = fopen(fileout.c_str(), "w+");
    if (!out) {
        fclose(in);
        return 2;
    }
    // The whole file, zero bytes included, in blocks.
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, out);
    fclose(in);
    fclose(out);
    return 0;
}

int File::Move(const std::string& filein, const std::string& fileout) {
    if (!Exists(filein)) return 1;
    if (Exists(fileout)) remove(fileout.c_str());
    return rename(filein.c_str(), fileout.c_str()) == 0 ? 0 : 2;
}
