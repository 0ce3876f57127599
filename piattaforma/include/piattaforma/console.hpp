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

}  // namespace piattaforma::console
