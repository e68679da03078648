/*
 * Ties console-layer state to object lifetimes and moves text and images between tests and the
 * host's disk. Constructors switch a piece of global layer state on and destructors put it back,
 * so tests hold these objects on the stack. File helpers open a LayerHostScope before touching a
 * path, as they take host paths.
 */
#include "console_support.hpp"

#include <filesystem>
#include <fstream>
#include <png.h>
#include <sstream>

#include "layer.h"
#include "shell_hooks.h"

namespace console {

ConsoleThread::ConsoleThread() { layer_thread_mark_console(true); }
ConsoleThread::~ConsoleThread() { layer_thread_mark_console(false); }

SimulatedClock::SimulatedClock() {
    layer_clock_set_simulated(true);
    mThread = layer_clock_thread_new("the test");
    layer_clock_thread_adopt(mThread);
}

SimulatedClock::~SimulatedClock() {
    // Teardown mirrors set-up: the thread leaves while the clock is still simulated.
    layer_clock_thread_end(mThread);
    layer_clock_set_simulated(false);
}

Sandbox::Sandbox() {
    shell_hook_reset();
    layer_fs_set_sd_root(mSd.path().c_str());
    layer_fs_set_romfs_dir(mRomfs.path().c_str());
}

// The folders are members, so they are deleted after this body and still exist during the reset.
Sandbox::~Sandbox() { shell_hook_reset(); }

std::string Sandbox::sd(const std::string& name) const { return name.empty() ? mSd.path() : mSd.file(name); }
std::string Sandbox::romfs(const std::string& name) const {
    return name.empty() ? mRomfs.path() : mRomfs.file(name);
}

bool WriteText(const std::string& hostPath, const std::string& text) {
    LayerHostScope host;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path(), ec);
    std::ofstream out(hostPath, std::ios::binary);
    out << text;
    return bool(out);
}

std::string ReadText(const std::string& hostPath) {
    LayerHostScope host;
    std::ifstream in(hostPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

uint32_t Image::at(int x, int y) const {
    // There is no bounds check; x and y must lie inside the image. At width 400, pixel (10, 2)
    // starts at byte 2430.
    const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

bool ReadPng(const std::string& hostPath, Image* out) {
    LayerHostScope host;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, hostPath.c_str())) return false;
    // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from the format.
    image.format = PNG_FORMAT_RGB;
    out->width = int(image.width);
    out->height = int(image.height);
    out->rgb.assign(PNG_IMAGE_SIZE(image), 0);
    bool ok = png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

}  // namespace console
