#include <piattaforma/console.hpp>

#include <signal.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <comune/errore_os.hpp>

namespace piattaforma::console {

namespace asio = boost::asio;

comune::Risultato<void> InterruzioneConsole::registra() {
    for (const int s : {SIGINT, SIGTERM}) {
        boost::system::error_code ec;
        segnali_.add(s, ec);
        if (ec) return std::unexpected(comune::errore_da_errno(ec.value()));
    }
    return {};
}

asio::awaitable<bool> InterruzioneConsole::attendi() {
    boost::system::error_code ec;
    co_await segnali_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

}  // namespace piattaforma::console
