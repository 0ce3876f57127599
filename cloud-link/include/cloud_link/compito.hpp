#pragma once
// The handle of a spawned task: its owner can learn that it has ended, wait for it, or abort it.
#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cloud_link {

namespace asio = boost::asio;

class Compito {
public:
    Compito() = default;

    // Runs the task on the executor (a strand keeps its operations in order).
    static Compito avvia(asio::any_io_executor ex, asio::awaitable<void> corpo) {
        auto s = std::make_shared<Stato>(ex);
        asio::co_spawn(ex, std::move(corpo), asio::bind_cancellation_slot(s->segnale.slot(), [s](std::exception_ptr) {
                           s->finito = true;
                           s->fine.close();
                       }));
        return Compito(s);
    }

    bool finito() const { return !s_ || s_->finito; }

    asio::awaitable<void> attendi() const {
        if (finito()) co_return;
        auto s = s_;
        co_await s->fine.async_receive(asio::as_tuple(asio::use_awaitable));
    }

    // Cancels what the task awaits; it unwinds at its next suspension.
    void interrompi() const {
        if (!s_) return;
        asio::post(s_->ex, [s = s_] {
            if (!s->finito) s->segnale.emit(asio::cancellation_type::terminal);
        });
    }

private:
    struct Stato {
        explicit Stato(asio::any_io_executor e) : ex(e), fine(e, 0) {}
        asio::any_io_executor ex;
        asio::cancellation_signal segnale;
        std::atomic<bool> finito{false};
        asio::experimental::concurrent_channel<void(boost::system::error_code)> fine;
    };
    explicit Compito(std::shared_ptr<Stato> s) : s_(std::move(s)) {}
    std::shared_ptr<Stato> s_;
};

}  // namespace cloud_link
