// The agent core's byte buffer, which the dict-level writers write into.
#pragma once

#include "agent/buffer.hpp"

namespace keldo::flat {

using agent::Buffer;
using agent::copy_bytes;

}  // namespace keldo::flat
