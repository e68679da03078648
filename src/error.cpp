#include "error.hpp"

#include <deque>
#include <mutex>

namespace {
// Each error waits for a key press of its own, so a run that fails without
// end (a playlist of missing files) would hold the screen and the memory for
// good. A new error on a full queue pushes the oldest out: what is shown
// stays the newest first, and the newest are the ones that matter.
constexpr size_t kMaxErrors = 16;
std::deque<OrvaError_t> _err;
std::mutex errMutex;
}  // namespace

void Error::Add(int err, const std::string& extraInfo) {
    if (err == 0) return;
    std::lock_guard<std::mutex> lock(errMutex);
    if (_err.size() == kMaxErrors) _err.pop_front();
    _err.push_back(OrvaError_t{0, err, extraInfo});
}

void Error::Add(int err) { Add(err, std::string()); }

bool Error::IsQuered() {
    std::lock_guard<std::mutex> lock(errMutex);
    return !_err.empty();
}

OrvaError_t Error::Get() {
    std::lock_guard<std::mutex> lock(errMutex);
    if (_err.empty()) return OrvaError_t{0, 0, std::string()};
    return _err.back();
}

void Error::Remove() {
    std::lock_guard<std::mutex> lock(errMutex);
    if (!_err.empty()) _err.pop_back();
}
