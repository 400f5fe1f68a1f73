// Sanitizer settings that the element's test programs carry themselves, so that they hold
// however the programs are started. Without a sanitizer these functions are never called.
//
// GLib allocates its first block of quarks in its library constructor and, by design, drops it
// when the quark table grows past 2048 entries, as a GStreamer plugin scan or a decoding
// pipeline makes it do. The suppression matches only allocations made while a shared library
// initialises (the loader's _dl_init on the stack); none is made by this project. Full stack
// unwinding at allocation time is needed for the loader to show on that stack: GLib is built
// without frame pointers.
extern "C" {

const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

const char* __lsan_default_suppressions() {
    return "leak:_dl_init\n";
}

}  // extern "C"
