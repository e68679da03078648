// Folder changes with any text on a small tree of folders: the model only
// ever moves to a folder that exists, by a relative path that is empty or
// ends in "/" and holds no "." or ".." component.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "explorer.hpp"

namespace {

const std::string& Tree() {
    static const std::string root = [] {
        const std::string dir = "/tmp/orvanta-fuzz-tree-" + std::to_string(getpid());
        for (const char* sub : {"", "/a", "/a/b", "/a/b/a", "/b", "/.x"}) mkdir((dir + sub).c_str(), 0755);
        return dir + "/";
    }();
    return root;
}

void Check(Explorer& ex) {
    const std::string current = ex.GetCurrentDir();
    if (current.compare(0, Tree().size(), Tree()) != 0) std::abort();
    const std::string rel = current.substr(Tree().size());
    if (!rel.empty() && rel.back() != '/') std::abort();
    for (size_t start = 0; start < rel.size();) {
        const size_t end = rel.find('/', start);
        const std::string part = rel.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") std::abort();
        start = end + 1;
    }
    struct stat st;
    if (stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Explorer ex(Tree());
    // Each line of the input is one folder change.
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string dir = text.substr(start, end - start);
        // Absolute texts leave the tree; the model allows them, the check does not.
        if (!dir.empty() && dir[0] != '/' && dir.find('\0') == std::string::npos) {
            const int result = ex.ChangeDir(dir);
            if (result != 0 && result != EXPATH_NOEXIST && result != EXPATH_EXIT) std::abort();
            Check(ex);
        }
        start = end + 1;
    }
    return 0;
}
