#pragma once
// The console's interrupt (SetConsoleCtrlHandler with CTRL_C_EVENT and CTRL_CLOSE_EVENT): here
// SIGINT (Ctrl-C) and SIGTERM (the terminal or the session going away), through the runtime's
// signal facility. While the object lives, neither ends the process by itself.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include <comune/errore.hpp>

namespace piattaforma::console {

class InterruzioneConsole {
public:
    explicit InterruzioneConsole(boost::asio::any_io_executor esecutore) : segnali_(esecutore) {}

    comune::Risultato<void> registra();
    // The next interrupt; false when the wait was cut short (the runtime is going away).
    boost::asio::awaitable<bool> attendi();

private:
    boost::asio::signal_set segnali_;
};

// Each of the three standard streams that is closed is opened on the null device, so that a
// connection opened later (to a display) never takes a standard stream's place and is written
// by whoever writes there.
void riempi_flussi_chiusi() noexcept;

}  // namespace piattaforma::console
