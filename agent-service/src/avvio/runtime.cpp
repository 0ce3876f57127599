/*
 * Owns an io context and the pool of threads that run it. avvia installs a work guard so that
 * run() does not return while the context is idle, then starts one thread per hardware thread.
 * esegui is called after avvia: it spawns a task and blocks the caller until the task ends,
 * turning an escaping exception into an error. spegni drops the guard, stops the context, joins
 * the threads and drains blocking work; the destructor calls it, so it must tolerate running
 * twice.
 */
#include <tolva_agent/avvio/runtime.hpp>

#include <exception>
#include <future>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include <tolva_agent/condiviso/bloccante.hpp>

namespace tolva_agent::main {

namespace asio = boost::asio;

Runtime::~Runtime() { spegni(); }

comune::Risultato<void> Runtime::avvia() {
    // hardware_concurrency may report 0, hence the floor of one thread.
    const unsigned quanti = std::max(1u, std::thread::hardware_concurrency());
    lavoro_.emplace(io_.get_executor());
    try {
        for (unsigned i = 0; i < quanti; ++i) fili_.emplace_back([this] { io_.run(); });
    } catch (const std::system_error& e) {
        // Threads already started are stopped and joined before the error is returned.
        spegni();
        return std::unexpected(comune::Errore(e.what()).contesto(CONTESTO_RUNTIME));
    }
    return {};
}

comune::Risultato<void> Runtime::esegui(asio::awaitable<void> compito) {
    std::promise<std::exception_ptr> fine;
    auto attesa = fine.get_future();
    asio::co_spawn(io_, std::move(compito), [&fine](std::exception_ptr e) { fine.set_value(e); });
    if (const auto eccezione = attesa.get()) {
        try {
            std::rethrow_exception(eccezione);
        } catch (const std::exception& e) {
            return comune::fallisce(fmt::format("il ciclo del servizio si è interrotto: {}", e.what()));
        } catch (...) {
            return comune::fallisce("il ciclo del servizio si è interrotto con un'eccezione sconosciuta");
        }
    }
    return {};
}

void Runtime::spegni() {
    lavoro_.reset();
    io_.stop();
    for (auto& f : fili_)
        if (f.joinable()) f.join();
    fili_.clear();
    // Nothing of the service's blocking work outlives the runtime.
    drena_bloccante(io_);
}

}  // namespace tolva_agent::main
