#pragma once
// The blocking pool of a runtime: a service of the runtime's execution context, so that the pool
// lives and ends with it. Every blocking job of the service (permit checks, HTTP requests, key
// operations, file writes) runs here; the runtime drains it in its stop path, after its own
// threads have stopped: jobs not begun are dropped, running ones end first.
#include <algorithm>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tolva_agent {

class PoolBloccante final : public boost::asio::execution_context::service {
public:
    using key_type = PoolBloccante;
    inline static boost::asio::execution_context::id id;

    explicit PoolBloccante(boost::asio::execution_context& contesto)
        // Enrolments, caller waits and declarations can each hold a thread for up to a minute.
        : service(contesto), pool_(std::max(8u, std::thread::hardware_concurrency())) {}

    boost::asio::thread_pool::executor_type esecutore() { return pool_.get_executor(); }

    // Drops the jobs not begun and waits for the running ones.
    void drena() {
        pool_.stop();
        pool_.join();
    }

private:
    void shutdown() override { drena(); }

    boost::asio::thread_pool pool_;
};

// The blocking pool of the runtime that runs `dove`.
inline boost::asio::any_io_executor esecutore_bloccante(const boost::asio::any_io_executor& dove) {
    auto& contesto = boost::asio::query(dove, boost::asio::execution::context);
    return boost::asio::use_service<PoolBloccante>(contesto).esecutore();
}

// Drains the pool of a context, when it has one.
inline void drena_bloccante(boost::asio::execution_context& contesto) {
    if (boost::asio::has_service<PoolBloccante>(contesto)) boost::asio::use_service<PoolBloccante>(contesto).drena();
}

}  // namespace tolva_agent
