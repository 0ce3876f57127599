/*
 * Handles two console matters: `InterruzioneConsole` adds SIGINT and SIGTERM to its signal set and
 * lets a coroutine wait for either one. `riempi_flussi_chiusi` reopens standard input, output or
 * error on /dev/null when the process was started with one of them closed.
 */
#include <piattaforma/console.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <comune/errore_os.hpp>

namespace piattaforma::console {

namespace asio = boost::asio;

comune::Risultato<void> InterruzioneConsole::registra() {
    for (const int s : {SIGINT, SIGTERM}) {
        boost::system::error_code ec;
        segnali_.add(s, ec);
        // Stops at the first signal that cannot be added.
        if (ec) return std::unexpected(comune::errore_da_errno(ec.value()));
    }
    return {};
}

asio::awaitable<bool> InterruzioneConsole::attendi() {
    boost::system::error_code ec;
    co_await segnali_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // True when a signal arrived; false when the wait ended with an error, such as a cancellation.
    co_return !ec;
}

void riempi_flussi_chiusi() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a slot that is really closed (EBADF) is filled; open streams are left as they are.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one: the streams below it are open by now.
        const int nullo = ::open("/dev/null", O_RDWR);
        // When open already returned this very slot, nothing needs duplicating.
        if (nullo >= 0 && nullo != fd) {
            ::dup2(nullo, fd);
            ::close(nullo);
        }
    }
}

}  // namespace piattaforma::console
