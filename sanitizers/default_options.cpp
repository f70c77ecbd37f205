// The sanitizers' default options, compiled into every executable of a
// sanitized build (the *_OPTIONS variables still override them). A report
// stops the process with a failing status, so no test passes past one; the
// worker also writes its reports to files (OSTREL_SANITIZER_LOG_PATH.<pid>),
// as the tests that run it give it a clean environment and no terminal.
// LeakSanitizer runs inside ASan and takes ASan's options.

#ifdef OSTREL_SANITIZER_LOG_PATH
#define OSTREL_LOG_OPTION ":log_path=" OSTREL_SANITIZER_LOG_PATH
#else
#define OSTREL_LOG_OPTION ""
#endif

#define OSTREL_OPTIONS_FN(name) \
  extern "C" __attribute__((used, visibility("default"), no_sanitize_address)) const char* name()

#if defined(__SANITIZE_ADDRESS__)
OSTREL_OPTIONS_FN(__asan_default_options) {
  return "halt_on_error=1:abort_on_error=0:exitcode=1:detect_leaks=1:strict_string_checks=1"
         ":check_initialization_order=1" OSTREL_LOG_OPTION;
}
// GCC's UBSan runtime is a library of its own that ignores log_path: its
// reports stay on the error stream (the worker dies on the first one).
OSTREL_OPTIONS_FN(__ubsan_default_options) { return "halt_on_error=1:print_stacktrace=1"; }
#endif

#if defined(__SANITIZE_THREAD__)
OSTREL_OPTIONS_FN(__tsan_default_options) {
  return "halt_on_error=1:exitcode=66:second_deadlock_stack=1"
#ifdef OSTREL_TSAN_SUPPRESSIONS
         ":suppressions=" OSTREL_TSAN_SUPPRESSIONS
#endif
             OSTREL_LOG_OPTION;
}
#endif
