#include "error.hpp"

#include <mutex>
#include <vector>

namespace {
std::vector<OrvaError_t> _err;
std::mutex errMutex;
}  // namespace

void Error::Add(int err, const std::string& extraInfo) {
    if (err == 0) return;
    std::lock_guard<std::mutex> lock(errMutex);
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
