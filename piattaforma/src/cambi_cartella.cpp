/*
 * Watches one folder through inotify and calls `al_cambio` when a listed file in it changes, when
 * events were lost, or when the folder itself goes away. `avvia` opens a non-blocking inotify
 * descriptor, adds the watch, wraps both in a shared `Stato` and arms one asio wait. Each time the
 * descriptor is readable, `pronto` drains every queued event, decides between "changed" and
 * "ended", runs the callback under `m` and arms again unless the folder ended. The pending wait
 * holds its own `shared_ptr` to `Stato`, so `Stato` outlives the `Osservatore` until its last
 * handler returns. The destructor empties the callback and closes the descriptor under the same
 * mutex, so once it returns the callback is not called again.
 */
#include <piattaforma/cambi_cartella.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <comune/errore_os.hpp>

namespace piattaforma::cambi_cartella {

namespace asio = boost::asio;

namespace {

// Creation alone is left out: a file is read once its writer has closed it or renamed it in place.
constexpr std::uint32_t CAMBI = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
// Events meaning the watch itself is over: the folder was deleted, moved or unmounted, or the
// kernel dropped the watch (IN_IGNORED follows each of those).
constexpr std::uint32_t FINE_CARTELLA = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

// Derives from enable_shared_from_this so that `arma` can give each pending wait an owning pointer
// to this state.
struct Osservatore::Stato : std::enable_shared_from_this<Stato> {
    Stato(const asio::any_io_executor& ex, int fd, std::vector<std::string> n, std::function<void()> f)
        : descrittore(ex, fd), nomi(std::move(n)), al_cambio(std::move(f)) {}

    asio::posix::stream_descriptor descrittore;
    const std::vector<std::string> nomi;
    // Held while `al_cambio` runs and around every use of `descrittore`: the owner's end waits
    // for a report in progress, and the reactor's thread and the owner never touch it together.
    std::mutex m;
    std::function<void()> al_cambio;  // empty once the owner has gone
    // Becomes false once an end-of-folder event or a read failure is seen; atomic because
    // `Osservatore::attivo` reads it without taking `m`.
    std::atomic<bool> attivo{true};

    // Under `m`.
    void arma() {
        // The handler captures `self`, which keeps `Stato` and its descriptor alive for as long as
        // a wait is pending, even after the `Osservatore` is gone.
        descrittore.async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this()](const boost::system::error_code& ec) { self->pronto(ec); });
    }

    // An empty list accepts every event. With a list, an event carrying no name (len 0, about the
    // watched folder itself) never matches; for example, with `nomi` {"a.conf"}, an event for
    // "b.conf" gives false.
    bool nominato(const inotify_event& e) const {
        if (nomi.empty()) return true;
        if (e.len == 0) return false;
        // `e.name` is NUL-padded up to `len`, so the view stops at the real end of the name.
        const std::string_view nome(e.name);
        return std::find(nomi.begin(), nomi.end(), nome) != nomi.end();
    }

    void pronto(const boost::system::error_code& ec) {
        if (ec) return;  // closed by the owner
        bool cambio = false, finita = false;
        // Aligned so that records can be read in place as `inotify_event`; the loop below refills
        // it until the queue is empty.
        alignas(inotify_event) char buffer[4096];
        std::unique_lock lock(m);
        // The owner is gone: returning without arming lets this handler drop what may be the last
        // reference to the state.
        if (!al_cambio) return;
        for (;;) {
            const auto letti = ::read(descrittore.native_handle(), buffer, sizeof buffer);
            // EAGAIN on the non-blocking descriptor means the queue is drained; any other failure
            // is treated like the folder's end.
            if (letti < 0 && errno == EINTR) continue;
            if (letti < 0 && errno != EAGAIN) finita = true;
            if (letti <= 0) break;
            for (ssize_t i = 0; i < letti;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + i);
                // An end event outweighs a change carried by the same record.
                if (e->mask & FINE_CARTELLA) finita = true;
                else if ((e->mask & IN_Q_OVERFLOW) || ((e->mask & CAMBI) && nominato(*e))) cambio = true;
                // Each record is the fixed header followed by `len` bytes of padded name.
                i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        if (finita) attivo = false;
        // The callback runs while `m` is held, so it must not destroy its own `Osservatore`, whose
        // destructor takes the same mutex.
        if (cambio || finita) al_cambio();
        // After the end, no wait is armed again, so the watcher falls silent and `attivo()`
        // reports false.
        if (!finita) arma();
    }
};

comune::Risultato<std::unique_ptr<Osservatore>> Osservatore::avvia(const asio::any_io_executor& ex, const std::filesystem::path& cartella,
                                                                   std::vector<std::string> nomi, std::function<void()> al_cambio) {
    // Non-blocking, so the drain loop in `pronto` ends with EAGAIN instead of stalling the
    // executor's thread.
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return std::unexpected(comune::errore_da_errno(errno).contesto("inotify_init1"));
    // IN_ONLYDIR makes the watch fail when the path is not a folder; IN_DELETE_SELF and
    // IN_MOVE_SELF bring the end events that `FINE_CARTELLA` looks for.
    if (::inotify_add_watch(fd, cartella.c_str(), CAMBI | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(comune::errore_da_errno(e).contesto("osservo " + cartella.string()));
    }
    // From here the stream descriptor owns `fd` and closes it.
    auto s = std::make_shared<Stato>(ex, fd, std::move(nomi), std::move(al_cambio));
    {
        // `arma` expects `m` to be held, even though no other thread knows the state yet.
        std::lock_guard lock(s->m);
        s->arma();
    }
    return std::unique_ptr<Osservatore>(new Osservatore(std::move(s)));
}

Osservatore::Osservatore(std::shared_ptr<Stato> s) : s_(std::move(s)) {}

Osservatore::~Osservatore() {
    std::function<void()> via;  // dropped outside the lock
    // `lock` is declared after `via`, so it is released before `via` is destroyed and the
    // callback's captures die outside the mutex.
    std::lock_guard lock(s_->m);
    via = std::move(s_->al_cambio);
    s_->al_cambio = nullptr;
    boost::system::error_code ec;
    // Closing cancels the pending wait; its handler then gets an error and returns, releasing the
    // last reference to the state.
    s_->descrittore.close(ec);
}

bool Osservatore::attivo() const { return s_->attivo; }

}  // namespace piattaforma::cambi_cartella
