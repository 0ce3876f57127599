// Under the address checker (scripts/prova-sanitizzata), a program that loads the toolkit and the
// browser engine records, at each allocation, only the frames next to the allocator, unwound
// whole. The suppressions in cmake/lsan.supp name a library only where it called the allocator
// itself; deeper frames would let an entry match a library that merely called one of our handlers.
// Those libraries are built without frame pointers, so only a whole unwinding finds the frames.
// The checker's own frames count in the size: four leaves the allocating frame and at most one
// more. Compiled into each program that links the application (the checker looks this up weakly,
// so an object of a static library would never be pulled in); nothing in an ordinary build.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=4"; }
#endif
