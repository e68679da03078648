// The queue of user-visible errors, shown and removed newest first; it
// keeps the newest 16.
#pragma once

#include <string>

struct OrvaError_t {
    int err_type;
    int err_code;
    std::string extra_info;
};

namespace Error {
void Add(int err, const std::string& extraInfo);
void Add(int err);
bool IsQuered();
OrvaError_t Get();
void Remove();
}  // namespace Error
