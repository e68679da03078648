/*
 * Points the file layer at a temporary card and marks the calling thread as a console thread until
 * the object goes away. StopLog ends the log before reading it back, so it belongs after StartLog.
 */
#include "fixtures_log.hpp"

#include <filesystem>
#include <fstream>

#include "debug.hpp"
#include "layer.h"

namespace fixtures {

ConsoleSd::ConsoleSd() : wasConsole(layer_thread_is_console()) {
    const char* root = layer_fs_sd_root();
    oldRoot = root ? root : "";
    std::error_code ec;
    std::filesystem::create_directories(dir.file("3ds/orvanta"), ec);
    layer_fs_set_sd_root(dir.path().c_str());
    layer_thread_mark_console(true);
}

ConsoleSd::~ConsoleSd() {
    // A log still running is ended first, while the card root and thread mark it started under
    // still hold.
    if (logging) debug_exit();
    layer_thread_mark_console(wasConsole);
    layer_fs_set_sd_root(oldRoot.c_str());
}

void ConsoleSd::StartLog() {
    debug_init(true);
    logging = true;
}

std::vector<std::string> ConsoleSd::StopLog() {
    debug_exit();
    logging = false;
    std::vector<std::string> lines;
    LayerHostScope host;
    std::ifstream in(dir.file("3ds/orvanta/recent.log"));
    std::string line;
    // The header's two lines come first.
    for (int skip = 0; skip < 2 && std::getline(in, line); ++skip) {
    }
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace fixtures
