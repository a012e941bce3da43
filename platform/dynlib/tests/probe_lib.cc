// A library for the loader tests to load by path.
extern "C" __attribute__((visibility("default"))) int dynlib_probe_answer() { return 42; }
