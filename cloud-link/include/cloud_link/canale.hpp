#pragma once
// A bounded channel between tasks with the ends the link needs: a receiver that still drains what
// was queued after the last sender went, a receive with a deadline, and senders that learn when
// the receiver has gone. Built on Asio's concurrent channel, safe across the runtime's threads.
// Receives are never cancelled: Asio 1.81 leaves a buffered channel unable to buffer after a
// cancelled receive.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cloud_link {

namespace asio = boost::asio;

template <class T>
class Mittente;
template <class T>
class Ricevitore;

namespace dettaglio {

// The end of the senders, and a receiver's own wake-up for a deadline.
struct FineMittenti {};
struct Sveglia {
    std::uint64_t numero;
};

template <class T>
struct StatoCanale {
    using Voce = std::variant<T, FineMittenti, Sveglia>;
    using Canale = asio::experimental::concurrent_channel<void(boost::system::error_code, Voce)>;
    StatoCanale(asio::any_io_executor ex, std::size_t capienza) : canale(ex, capienza) {}
    Canale canale;
    std::atomic<std::size_t> mittenti{0};
    std::atomic<bool> senza_mittenti{false};
    bool finito = false;        // receiver side only
    std::uint64_t sveglie = 0;  // receiver side only
    // Told after every value sent and when the last sender goes (a task that waits on many sources).
    std::mutex m_osservatore;
    std::function<void()> osservatore;

    void avvisa() {
        std::function<void()> o;
        {
            std::lock_guard l(m_osservatore);
            o = osservatore;
        }
        if (o) o();
    }

    void mittente_andato() {
        if (mittenti.fetch_sub(1) != 1) return;
        // Room for the mark, or the receiver will find the queue non-empty and the flag set.
        senza_mittenti = true;
        canale.try_send(boost::system::error_code{}, Voce(FineMittenti{}));
        avvisa();
    }
};

}  // namespace dettaglio

// What a timed receive gives: a value, the channel closed (every sender gone), or the time up.
struct Scaduto {};
struct Chiuso {};
template <class T>
using Ricezione = std::variant<T, Chiuso, Scaduto>;

template <class T>
class Mittente {
public:
    using Voce = typename dettaglio::StatoCanale<T>::Voce;

    Mittente() = default;
    explicit Mittente(std::shared_ptr<dettaglio::StatoCanale<T>> s) : s_(std::move(s)) {
        if (s_) ++s_->mittenti;
    }
    Mittente(const Mittente& o) : Mittente(o.s_) {}
    Mittente(Mittente&& o) noexcept : s_(std::move(o.s_)) {}
    Mittente& operator=(Mittente o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Mittente() { lascia(); }

    // Waits for room; false when the receiver has gone.
    asio::awaitable<bool> invia(T v) {
        if (!s_) co_return false;
        auto [ec] = co_await s_->canale.async_send(boost::system::error_code{}, Voce(std::move(v)),
                                                   asio::as_tuple(asio::use_awaitable));
        if (!ec) s_->avvisa();
        co_return !ec;
    }
    enum class Esito { Inviato, Pieno, Chiuso };
    // Never waits: a full or closed channel refuses the value.
    Esito prova_invio(T v) {
        if (!s_ || !s_->canale.is_open()) return Esito::Chiuso;
        if (s_->canale.try_send(boost::system::error_code{}, Voce(std::move(v)))) {
            s_->avvisa();
            return Esito::Inviato;
        }
        return s_->canale.is_open() ? Esito::Pieno : Esito::Chiuso;
    }
    bool aperto() const { return s_ && s_->canale.is_open(); }
    // Drops this sender now (the same as destroying it).
    void lascia() {
        if (s_) std::exchange(s_, nullptr)->mittente_andato();
    }

private:
    std::shared_ptr<dettaglio::StatoCanale<T>> s_;
};

template <class T>
class Ricevitore {
public:
    using Voce = typename dettaglio::StatoCanale<T>::Voce;

    Ricevitore() = default;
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

    // The next value, or nothing once every sender has gone and the queue is empty.
    asio::awaitable<std::optional<T>> ricevi() {
        auto r = co_await ricevi_entro(std::nullopt);
        if (auto* v = std::get_if<T>(&r)) co_return std::move(*v);
        co_return std::nullopt;
    }

    // As ricevi, giving up at the deadline. The deadline wakes the receive with a mark of its
    // own instead of cancelling it, so that a value is never lost to the race.
    asio::awaitable<Ricezione<T>> ricevi_entro(std::optional<std::chrono::steady_clock::time_point> scadenza) {
        if (!s_ || s_->finito) co_return Chiuso{};
        if (auto v = prova()) co_return std::move(*v);
        if (s_->finito || (s_->senza_mittenti && !s_->canale.ready())) {
            s_->finito = true;
            co_return Chiuso{};
        }
        const std::uint64_t numero = ++s_->sveglie;
        std::optional<asio::steady_timer> timer;
        if (scadenza) {
            timer.emplace(s_->canale.get_executor(), *scadenza);
            timer->async_wait([s = s_, numero](boost::system::error_code ec) {
                if (!ec) s->canale.try_send(boost::system::error_code{}, Voce(dettaglio::Sveglia{numero}));
            });
        }
        for (;;) {
            auto [ec, voce] = co_await s_->canale.async_receive(asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                if (auto* v = std::get_if<T>(&voce)) {
                    if (timer) timer->cancel();
                    co_return std::move(*v);
                }
                if (auto* sveglia = std::get_if<dettaglio::Sveglia>(&voce)) {
                    if (sveglia->numero == numero) co_return Scaduto{};
                    continue;  // a late wake-up of an earlier wait
                }
            }
            if (timer) timer->cancel();
            s_->finito = true;
            co_return Chiuso{};
        }
    }

    // Never waits: a value, or nothing when the queue is empty or closed.
    std::optional<T> prova() {
        while (s_ && !s_->finito) {
            std::optional<Voce> preso;
            s_->canale.try_receive([&](boost::system::error_code, Voce v) { preso = std::move(v); });
            if (!preso) return std::nullopt;
            if (auto* v = std::get_if<T>(&*preso)) return std::move(*v);
            if (std::holds_alternative<dettaglio::FineMittenti>(*preso)) s_->finito = true;
        }
        return std::nullopt;
    }
    // True once the senders have all gone and everything queued was taken.
    bool finito() const { return !s_ || s_->finito; }
    // True when a value or the senders' end is queued.
    bool pronto() const { return s_ && (s_->finito || s_->canale.ready()); }

    // Calls `f` (from the sender's thread) after every value sent and when the last sender goes;
    // calls it once now, for what was sent before.
    void osserva(std::function<void()> f) {
        if (!s_) return;
        {
            std::lock_guard l(s_->m_osservatore);
            s_->osservatore = f;
        }
        if (f) f();
    }

    // Refuses every further send; what is queued is dropped. A receive in progress ends as closed.
    void chiudi() {
        if (s_) {
            s_->canale.close();
            s_->finito = true;
        }
    }

private:
    std::shared_ptr<dettaglio::StatoCanale<T>> s_;
};

template <class T>
struct CoppiaCanale {
    Mittente<T> mittente;
    Ricevitore<T> ricevitore;
};

template <class T>
CoppiaCanale<T> crea_canale(asio::any_io_executor ex, std::size_t capienza) {
    auto s = std::make_shared<dettaglio::StatoCanale<T>>(ex, capienza);
    return {Mittente<T>(s), Ricevitore<T>(s)};
}

}  // namespace cloud_link
