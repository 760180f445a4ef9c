// Libraries that are not built for ThreadSanitizer: their locks and atomics
// are invisible to it, so what they share between threads looks racy. Only
// reports inside them are suppressed; our code stays checked.
// - OpenSSL: one client context serves every connection, and its handshakes
//   share the context's certificate store (OpenSSL locks it itself).
// - Qt: its thread pool, font and image loaders and queued calls, and the
//   GLib main loops and allocator its threads use underneath.
// - glibc: a thread that starts frees the storage of one that ended (its
//   thread_local objects in a loaded library); the kernel's clearing of the
//   ended thread's id orders the two, which ThreadSanitizer cannot see.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libcrypto.so.3\n"
         "called_from_lib:libssl.so.3\n"
         "race:libcrypto.so.3\n"
         "race:libssl.so.3\n"
         "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "race:libQt6Core.so.6\n"
         "race:libQt6Gui.so.6\n"
         "race:libQt6Widgets.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:_dl_deallocate_tls\n";
}
