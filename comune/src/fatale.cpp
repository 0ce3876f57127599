/*
 * Prints a fatal error with its source location to stderr, runs the one process-wide hook if set,
 * then aborts; the hook is set and read under a mutex.
 */
#include <comune/fatale.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace comune {

namespace {
// Function-local statics, built on first use.
std::mutex& mutex_gancio() {
    static std::mutex m;
    return m;
}
GancioFatale& gancio() {
    static GancioFatale g;
    return g;
}
}  // namespace

void imposta_gancio_fatale(GancioFatale nuovo) {
    std::lock_guard lock(mutex_gancio());
    gancio() = std::move(nuovo);
}

GancioFatale gancio_fatale() {
    std::lock_guard lock(mutex_gancio());
    return gancio();
}

void errore_fatale(std::string_view messaggio, std::source_location dove) {
    std::fprintf(stderr, "errore fatale: %.*s (%s:%u)\n", static_cast<int>(messaggio.size()), messaggio.data(),
                 dove.file_name(), static_cast<unsigned>(dove.line()));
    // The hook is copied out and run after the lock is released, so a hook that sets the hook
    // itself or fails fatally never waits on the mutex.
    GancioFatale g;
    {
        // A fatal error inside the hook's own setter must not deadlock: try, and go without.
        std::unique_lock lock(mutex_gancio(), std::try_to_lock);
        if (lock.owns_lock()) g = gancio();
    }
    if (g) g(messaggio, dove);
    std::abort();
}

}  // namespace comune
