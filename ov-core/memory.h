#pragma once
// The heap and the system's pages. The allocator keeps what a burst of
// short-lived allocations freed (a parsed settings file, a request body and
// its answer, a dictionary compile's tables) for reuse, so a long-running
// process would otherwise stay resident at its peak.

namespace ov::core::memory {

// Large blocks (a settings file's text, a request body, a take's audio) get
// pages of their own, returned to the system when freed, instead of the heap
// growing to the largest block seen so far. Call once at start, before other
// threads run.
void tune_allocator();

// Returns the heap's free pages to the system. Walks the whole heap (about a
// millisecond for tens of megabytes): for after a burst of temporary
// allocations, never on a path the user waits for.
void release_free_memory();

// release_free_memory() when the scope ends, after every local declared
// after it is gone.
struct ReleaseFreeMemoryOnExit {
  ReleaseFreeMemoryOnExit() = default;
  ReleaseFreeMemoryOnExit(const ReleaseFreeMemoryOnExit&) = delete;
  ReleaseFreeMemoryOnExit& operator=(const ReleaseFreeMemoryOnExit&) = delete;
  ~ReleaseFreeMemoryOnExit() { release_free_memory(); }
};

}  // namespace ov::core::memory
