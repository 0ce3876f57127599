#pragma once
// Test support: a socket exchange with a deadline of its own. Beast's stream timer ends only an
// asynchronous operation (a blocking read on the same stream waits for ever), so the operation
// is started here and its context run until it ends, by itself or by the timer with
// beast::error::timeout. A peer that never answers then fails the test at once, with the error.
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

// `avvia(fatto)` starts one asynchronous operation on `flusso` (or on a stream over it) with
// `fatto` as its handler.
template <class Avvia>
boost::beast::error_code fino_alla_fine(boost::asio::io_context& io, boost::beast::tcp_stream& flusso,
                                        std::chrono::steady_clock::duration limite, Avvia avvia) {
    boost::beast::error_code esito;
    flusso.expires_after(limite);
    avvia([&esito](boost::beast::error_code ec, auto&&...) { esito = ec; });
    io.restart();
    io.run();
    return esito;
}
