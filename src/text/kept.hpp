// The rule for what is kept from one call for the next: the buffers that
// pools keep, and the little state that calls leave for later ones.
//
// A large buffer freed at the end of a call goes back to the system, and the
// next call faults its pages in afresh, which costs more than the work
// written into them: pools keep freed buffers for later calls. What a pool
// keeps stays resident while the process (or the thread) lives, so it is
// bounded in total, not per buffer: a buffer is kept only while everything
// its pool holds stays within the pool's budget, the least recently kept
// going first, and one larger than the pool's largest is freed when its call
// ends, so that one large call neither stays resident nor pushes out all
// that the common calls reuse.
//
// The cores are a library used without an interpreter too, so nothing they
// keep leans on the interpreter lock: a process-wide pool takes a lock of its
// own, a thread's pool is its own (thread_local), and a buffer in use belongs
// to its call alone. Host-facing code (src/py, src/flat and the host/ parts)
// runs with the interpreter lock held and may keep state under it; what it
// keeps per thread holds no host object between calls, since a thread's
// pool is freed when the thread ends, where no interpreter lock is held.
#pragma once

#include <cstddef>

namespace keldo::kept {

// Every columnar pool of a process together (columnar/scratch.hpp: cells,
// output bytes, the interner's tables, the dict classes' forms), and the
// largest buffer they keep.
inline constexpr size_t kProcessBytes = size_t{16} << 20;
inline constexpr size_t kProcessLargest = kProcessBytes / 2;
// Each pool of a thread (the agent writers' blocks, the LLM reader's stack
// of items), and the largest buffer it keeps.
inline constexpr size_t kThreadBytes = size_t{4} << 20;
inline constexpr size_t kThreadLargest = kThreadBytes;

}  // namespace keldo::kept
