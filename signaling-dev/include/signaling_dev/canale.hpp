#pragma once
// An unbounded channel: senders never wait. The channel ends for the receiver when every sender
// is gone and nothing is left to take; a send fails once the receiver is gone.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace signaling_dev {

namespace dettaglio {

template <class T>
struct StatoCanale {
    explicit StatoCanale(const boost::asio::any_io_executor& ex) : sveglia(ex) {}

    std::mutex m;
    std::deque<T> coda;
    std::size_t mittenti = 0;
    bool ricevitore_vivo = true;
    // The receiver's wait: a timer that never expires, cancelled to wake it. Touched only under
    // `m`, so a wake-up cannot slip in between the receiver's check and the start of its wait.
    // (A timer rather than an Asio channel: it stays safe while the runtime is torn down.)
    boost::asio::steady_timer sveglia;
    bool in_attesa = false;

    void svegli_con_lock() {
        if (!in_attesa) return;
        in_attesa = false;
        sveglia.cancel();
    }

    // Completes at once when there is something to see, else when a sender wakes it.
    auto aspetta(const std::shared_ptr<StatoCanale>& self) {
        auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        return boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [self](auto handler) {
                std::lock_guard lock(self->m);
                if (!self->coda.empty() || self->mittenti == 0) {
                    auto ex = boost::asio::get_associated_executor(handler, self->sveglia.get_executor());
                    boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
                    return;
                }
                self->in_attesa = true;
                self->sveglia.expires_at(boost::asio::steady_timer::time_point::max());
                self->sveglia.async_wait(std::move(handler));
            },
            token);
    }
};

}  // namespace dettaglio

template <class T>
class Mittente {
public:
    Mittente() = default;
    explicit Mittente(std::shared_ptr<dettaglio::StatoCanale<T>> s) : s_(std::move(s)) { aggancia(); }
    Mittente(const Mittente& o) : s_(o.s_) { aggancia(); }
    Mittente(Mittente&& o) noexcept : s_(std::move(o.s_)) {}
    Mittente& operator=(Mittente o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Mittente() { sgancia(); }

    // Queues the value; false (and the value dropped) when the receiver is gone.
    bool manda(T valore) const {
        if (!s_) return false;
        {
            std::lock_guard lock(s_->m);
            if (!s_->ricevitore_vivo) return false;
            s_->coda.push_back(std::move(valore));
            s_->svegli_con_lock();
        }
        return true;
    }

    bool chiuso() const {
        if (!s_) return true;
        std::lock_guard lock(s_->m);
        return !s_->ricevitore_vivo;
    }

private:
    void aggancia() {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        ++s_->mittenti;
    }
    void sgancia() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->m);
            if (--s_->mittenti == 0) s_->svegli_con_lock();
        }
        s_.reset();
    }

    std::shared_ptr<dettaglio::StatoCanale<T>> s_;
};

template <class T>
class Ricevitore {
public:
    explicit Ricevitore(std::shared_ptr<dettaglio::StatoCanale<T>> s) : s_(std::move(s)) {}
    Ricevitore(Ricevitore&&) noexcept = default;
    Ricevitore& operator=(Ricevitore&& o) noexcept {
        chiudi();
        s_ = std::move(o.s_);
        return *this;
    }
    Ricevitore(const Ricevitore&) = delete;
    Ricevitore& operator=(const Ricevitore&) = delete;
    ~Ricevitore() { chiudi(); }

    // The next value, oldest first; nothing once every sender is gone and the queue is empty.
    // A cancelled wait throws operation_aborted and takes no value.
    boost::asio::awaitable<std::optional<T>> ricevi() {
        for (;;) {
            const auto cancellazione = co_await boost::asio::this_coro::cancellation_state;
            if (cancellazione.cancelled() != boost::asio::cancellation_type::none)
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            {
                std::lock_guard lock(s_->m);
                if (!s_->coda.empty()) {
                    T v = std::move(s_->coda.front());
                    s_->coda.pop_front();
                    co_return v;
                }
                if (s_->mittenti == 0) co_return std::nullopt;
            }
            co_await s_->aspetta(s_);
        }
    }

    // A value already queued, without waiting.
    std::optional<T> prova_a_ricevere() {
        std::lock_guard lock(s_->m);
        if (s_->coda.empty()) return std::nullopt;
        T v = std::move(s_->coda.front());
        s_->coda.pop_front();
        return v;
    }

    // No sender left and nothing queued.
    bool finito() const {
        std::lock_guard lock(s_->m);
        return s_->coda.empty() && s_->mittenti == 0;
    }

private:
    void chiudi() {
        if (!s_) return;
        std::deque<T> resto;  // dropped outside the lock: values may own senders of other channels
        {
            std::lock_guard lock(s_->m);
            s_->ricevitore_vivo = false;
            resto.swap(s_->coda);
        }
        s_.reset();
    }

    std::shared_ptr<dettaglio::StatoCanale<T>> s_;
};

template <class T>
std::pair<Mittente<T>, Ricevitore<T>> canale_illimitato(const boost::asio::any_io_executor& ex) {
    auto s = std::make_shared<dettaglio::StatoCanale<T>>(ex);
    return {Mittente<T>(s), Ricevitore<T>(s)};
}

}  // namespace signaling_dev
