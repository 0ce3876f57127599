// Under the address checker (scripts/prova-sanitizzata), a program that loads the toolkit and the
// browser engine records, at each allocation, the three frames nearest the allocator, unwound
// whole. Those libraries are built without frame pointers, so a stack taken by frame pointers
// stops at their first frame; and the suppressions in cmake/lsan.supp name where a library itself
// allocates, which only the frames next to the allocator tell (the checker's own frames count in
// the size: six leaves three). Compiled into each program that links the application (the checker
// looks this up weakly, so an object of a static library would never be pulled in); nothing in an
// ordinary build.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=6"; }
#endif
