/*
 * Keeps the sorted listing of one folder at a time, located by joining a fixed root with a
 * relative path. Apart from the return to the root, a change of folder goes through ChangeDir,
 * which probes the target, folds the new relative path and has LoadEntries rebuild the listing.
 * Callers address entries by index, so an index is good only until the next rebuild; one past the
 * end gets a fallback value.
 */
#include "explorer.hpp"

#include <dirent.h>

#include <algorithm>

#include "file.hpp"

namespace {

// Folders first, then the names in byte order. The parent entry has no
// trailing "/", so it sorts among the folders by its own bytes.
bool entSort(const DirEntry& a, const DirEntry& b) {
    if (a.directory != b.directory) return a.directory;
    // Capitals come first: "Zoo/" precedes "abc/", as Z is 90 and a is 97.
    return a.filename < b.filename;  // char_traits<char> compares bytes as unsigned
}

bool ends_in_slash(const std::string& text) {
    return !text.empty() && text.back() == '/';
}

}  // namespace

Explorer::Explorer(const std::string& root) : m_rootDir(root) {
    LoadEntries();
}

int Explorer::Size() const {
    return static_cast<int>(m_entries.size());
}

bool Explorer::IsDir(uint32_t index) const {
    return index < m_entries.size() && m_entries[index].directory;
}

DirEntry Explorer::GetEntry(uint32_t index) const {
    if (index >= m_entries.size()) return DirEntry("", false);
    return m_entries[index];
}

std::string Explorer::GetAbsolutePath(uint32_t index) const {
    if (index >= m_entries.size()) return "";
    std::string path = GetCurrentDir();
    if (!path.empty() && !ends_in_slash(path)) path += '/';
    return path + m_entries[index].filename;
}

std::string Explorer::GetCurrentDir() const {
    return (m_rootDir / m_relativePath).native();
}

int Explorer::ChangeDir(const PathType& dir) {
    if (dir.empty()) return EXPATH_EMPTY;
    // Probed before m_relativePath changes, so a folder that cannot be opened leaves both path and
    // listing as they were.
    if (CheckDir(m_rootDir / m_relativePath / dir) == 1) return EXPATH_NOEXIST;
    m_relativePath = NormalizePath(m_relativePath / dir);
    const int result = LoadEntries();
    // Going back from "music/" folds "music/.." to the empty path, so the caller gets 200 here,
    // not 0.
    if (m_relativePath.empty() && result == 0) return EXPATH_EXIT;
    return result;
}

int Explorer::BackDir() {
    return ChangeDir("..");
}

// Choosing a file also gives 0 once the current folder has been read again, so 0 does not prove
// that the folder changed.
int Explorer::ChangeTo(uint32_t index) {
    if (index >= m_entries.size()) return EXPATH_NOEXIST;
    const std::string name = m_entries[index].filename;  // the change rebuilds the listing
    const int changed = ChangeDir(name);
    // A change that succeeded has just read the new folder; anything else
    // (a file, a folder gone meanwhile) reads the current folder again.
    if (changed == 0 || changed == EXPATH_EXIT) return 0;
    return LoadEntries();
}

void Explorer::GotoRoot() {
    m_relativePath.clear();
    LoadEntries();
}

// Takes effect at the next LoadEntries; the present listing stays. The match is exact, case
// included, and the text has no leading dot.
void Explorer::SetExtFilter(const std::string& extension) {
    m_filteredExt = extension;
}

int Explorer::LoadEntries() {
    DIR* dir = opendir(GetCurrentDir().c_str());
    // Leaving before the clear keeps the old listing.
    if (!dir) return EXPATH_NOEXIST;
    m_entries.clear();
    m_entries.emplace_back("..", true);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const bool folder = entry->d_type == DT_DIR;
        if (!folder && !m_filteredExt.empty() && File::Extension(name) != m_filteredExt) continue;
        m_entries.emplace_back(folder ? name + "/" : name, folder);
    }
    std::sort(m_entries.begin(), m_entries.end(), entSort);
    closedir(dir);
    return 0;
}

// Folds "." and ".." lexically; ".." never climbs above the empty path.
PathType Explorer::NormalizePath(const PathType& path) {
    PathType result;
    for (const PathType& part : path) {
        if (part == "..") {
            // For "music/rock/..", the slash is at 5 and 6 < 10, so "music/" remains; for
            // "music/.." there is no slash and the path empties.
            const std::string& text = result.native();
            const std::string::size_type slash = text.rfind('/');
            if (slash != std::string::npos && slash + 1 < text.size())
                result = text.substr(0, slash + 1);
            else
                result.clear();
        } else if (part != ".") {
            result /= part;
        }
    }
    if (!result.empty() && !ends_in_slash(result.native())) result += "/";
    return result;
}

int Explorer::CheckDir(const PathType& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return 1;
    closedir(dir);
    return 0;
}
