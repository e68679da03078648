// The directory model both file lists browse: a fixed root, a relative path
// below it, an optional extension filter and the sorted listing of the
// current folder. Operations answer with result codes; nothing is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Lexical paths with "/" as the only separator; "sdmc:" is an ordinary name.
typedef std::filesystem::path PathType;

struct DirEntry {
    DirEntry(std::string name, bool isDir) : filename(std::move(name)), directory(isDir) {}
    std::string filename;  // folder names end in "/", except the parent entry ".."
    bool directory;
};
typedef DirEntry DirEntry_t;

enum {
    EXPATH_NOEXIST = 1,  // the folder cannot be opened
    EXPATH_EMPTY = 2,    // the folder argument is empty
    EXPATH_EXIT = 200,   // changed, and the listing now shows the root
};

class Explorer {
public:
    explicit Explorer(const std::string& root);

    int Size() const;
    bool IsDir(uint32_t index) const;
    DirEntry GetEntry(uint32_t index) const;
    std::string GetAbsolutePath(uint32_t index) const;
    std::string GetCurrentDir() const;

    int ChangeDir(const PathType& dir);
    int BackDir();
    int ChangeTo(uint32_t index);
    void GotoRoot();
    void SetExtFilter(const std::string& extension);

private:
    int LoadEntries();
    static PathType NormalizePath(const PathType& path);
    static int CheckDir(const PathType& path);

    std::vector<DirEntry> m_entries;
    PathType m_rootDir;
    PathType m_relativePath;
    std::string m_filteredExt;
};
