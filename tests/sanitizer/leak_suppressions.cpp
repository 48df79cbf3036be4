// Linked into every program of a sanitizer build, so that a plain ctest run needs no options.

extern "C" const char* __lsan_default_suppressions() {
  // glibc's resolver keeps the name servers' addresses it sends to in its per-thread state. A
  // lookup thread that is still ending when the program exits holds them where LeakSanitizer
  // does not look, so they are reported as leaked from here, at random.
  return "leak:__res_context_send\n";
}
