#pragma once
// An exclusive whole-file lock that belongs to one open file description
// (F_OFD_SETLKW): two descriptors of one process exclude each other just as
// two processes do, and closing the descriptor releases the lock.
#include "platform/file_ops.hpp"

namespace platform {

// Blocks, without a time limit, until the whole range of the file is locked.
[[nodiscard]] IoStatus lock_exclusive(const File& file);

// Locks the whole range if nobody holds it: true when locked, false when
// another open file description holds a lock on it.
[[nodiscard]] IoResult<bool> try_lock_exclusive(const File& file);

}  // namespace platform
