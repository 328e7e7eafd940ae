// Linked into every fuzz target: a UBSan report ends the run as a crash, as
// an ASan one does. Its checks recover by default, so a run over undefined
// behaviour would print the report and still pass, by hand or in CI.
extern "C" __attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}
