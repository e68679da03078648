// The decoder choice for an opened network stream, by its content type.
#pragma once

#include <memory>

#include "formats/decoder.hpp"
#include "transport/transport.hpp"

namespace Netfmt {
// A set-up decoder borrowing `transport` (opened on a stream), or none when
// the content type has no decoder or the decoder cannot start.
std::unique_ptr<Decoder> GetFormat(FileTransport* transport);
}  // namespace Netfmt
