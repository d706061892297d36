// Options of the sanitizer runtime linked into a sanitizer build of the
// probe (scripts/sanitize); the environment's own options add to these.
//
// Some tests start the probe with libfaketime preloaded. Its clock_gettime
// sets itself up on its first call by looking up symbols, which allocates.
// The sanitizer's allocator reads the monotonic clock, through that same
// clock_gettime, while it holds its own lock, to time when it hands memory
// back to the system: the probe would hang in its first allocations. Never
// handing memory back keeps the clock out of the allocator.

#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "allocator_release_to_os_interval_ms=-1";
}
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((used, visibility("default"))) const char* __tsan_default_options() {
  return "allocator_release_to_os_interval_ms=-1";
}
#endif
