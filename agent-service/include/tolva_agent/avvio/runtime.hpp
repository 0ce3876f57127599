#pragma once
// The program's multi-threaded asynchronous runtime: one io_context run by a worker thread per
// core, and its blocking pool (tolva_agent/condiviso/bloccante.hpp). Built in two steps so that channels can
// take its executor before its threads start.
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <comune/errore.hpp>

namespace tolva_agent::main {

// The context label of every failure to build the runtime.
inline constexpr const char* CONTESTO_RUNTIME = "costruisco il runtime asincrono";

class Runtime {
public:
    Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    boost::asio::io_context& contesto() { return io_; }
    boost::asio::any_io_executor esecutore() { return io_.get_executor(); }

    // Starts the worker threads (the default number: one per core).
    comune::Risultato<void> avvia();
    // Runs the task to its end, blocking the calling thread; an exception that escapes it is an error.
    comune::Risultato<void> esegui(boost::asio::awaitable<void> compito);
    // Stops the tasks still running, waits for the worker threads, then drains the blocking pool.
    void spegni();

private:
    boost::asio::io_context io_;
    // Keeps the worker threads in run() while no task is queued.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> lavoro_;
    std::vector<std::thread> fili_;
};

}  // namespace tolva_agent::main
