#pragma once
// The one channel between tasks and threads of the project: bounded or unbounded, with a send
// that never waits (for lossy paths and for threads outside the runtime), a send that waits for
// room, and receives that a deadline or a shared wake-up can interrupt.
//
// A receive is never an Asio channel operation that someone cancels: waiting is done on a
// `Sveglia` (a timer that is rung, never cancelled from outside its owner), so a deadline that
// passes leaves the channel exactly as it was.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace comune::canale {

using Orologio = std::chrono::steady_clock;
using Istante = Orologio::time_point;

// A wake-up shared by the sources a task waits on. `suona` may be called from any thread, any
// number of times; `aspetta` returns once it was rung since the last return, or at the deadline.
// One task waits on it at a time.
class Sveglia {
public:
    explicit Sveglia(const boost::asio::any_io_executor& ex) : timer_(ex) {}
    Sveglia(const Sveglia&) = delete;
    Sveglia& operator=(const Sveglia&) = delete;

    void suona() {
        std::lock_guard lock(m_);
        suonata_ = true;
        if (in_attesa_) {
            in_attesa_ = false;
            timer_.cancel();
        }
    }

    // Completes at once when rung, else at the ring or the deadline.
    auto avvia_attesa(std::optional<Istante> entro) {
        auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        return boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [this, entro](auto handler) {
                std::lock_guard lock(m_);
                if (suonata_) {
                    auto ex = boost::asio::get_associated_executor(handler, timer_.get_executor());
                    boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
                    return;
                }
                in_attesa_ = true;
                timer_.expires_at(entro ? *entro : Istante::max());
                timer_.async_wait(std::move(handler));
            },
            token);
    }

    // True when rung, false when the deadline came first. Without a deadline it waits for a ring.
    boost::asio::awaitable<bool> aspetta(std::optional<Istante> entro = std::nullopt) {
        co_await avvia_attesa(entro);
        std::lock_guard lock(m_);
        in_attesa_ = false;
        const bool suonata = std::exchange(suonata_, false);
        co_return suonata;
    }

    // Rung and not yet consumed.
    bool suonata() const {
        std::lock_guard lock(m_);
        return suonata_;
    }

private:
    mutable std::mutex m_;
    bool suonata_ = false;
    bool in_attesa_ = false;
    boost::asio::steady_timer timer_;
};

// What a receive without a value gives.
struct Vuoto {};    // nothing queued yet (only from a receive that does not wait)
struct Chiuso {};   // every sender gone and nothing left
struct Scaduto {};  // the deadline came first
template <class T>
using Ricezione = std::variant<T, Vuoto, Chiuso, Scaduto>;

enum class EsitoInvio { Inviato, Pieno, Chiuso };

namespace dettaglio {

template <class T>
struct Stato {
    Stato(std::shared_ptr<Sveglia> sveglia, std::size_t c) : capienza(c), sveglia_ricevitore(std::move(sveglia)) {}

    std::mutex m;
    std::condition_variable cambiato;                        // a receiver that is a plain thread
    std::deque<T> coda;
    std::size_t capienza;  // 0: unbounded
    std::size_t mittenti = 0;
    bool ricevitore_vivo = true;
    std::shared_ptr<Sveglia> sveglia_ricevitore;            // the receiver's own waits
    std::vector<std::shared_ptr<Sveglia>> osservatori;     // shared wake-ups of a multiplexing task
    std::vector<std::weak_ptr<Sveglia>> mittenti_in_attesa;  // senders waiting for room
    std::vector<std::shared_ptr<Sveglia>> osservatori_posto;  // rung when room appears or the receiver leaves

    bool pieno() const { return capienza != 0 && coda.size() >= capienza; }

    // Under `m`: tells the receiver's side that something changed.
    void svegli_ricevitore() {
        if (sveglia_ricevitore) sveglia_ricevitore->suona();
        cambiato.notify_all();
        for (auto& o : osservatori) o->suona();
    }
    // Under `m`: tells waiting senders that there is room or that the receiver left.
    void svegli_mittenti() {
        for (auto& w : mittenti_in_attesa)
            if (auto s = w.lock()) s->suona();
        mittenti_in_attesa.clear();
        for (auto& o : osservatori_posto) o->suona();
    }
};

}  // namespace dettaglio

template <class T>
class Mittente {
public:
    Mittente() = default;
    explicit Mittente(std::shared_ptr<dettaglio::Stato<T>> s) : s_(std::move(s)) { aggancia(); }
    Mittente(const Mittente& o) : s_(o.s_) { aggancia(); }
    Mittente(Mittente&& o) noexcept : s_(std::move(o.s_)) {}
    Mittente& operator=(Mittente o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Mittente() { lascia(); }

    // Never waits: a full channel or a gone receiver refuses the value (dropped). Safe from any
    // thread, also outside the runtime.
    EsitoInvio prova_invio(T valore) const { return metti(std::move(valore), false); }

    // Never waits and ignores the capacity: for the rare value that must not be lost to a full
    // channel (a stop request). Refused only when the receiver is gone.
    EsitoInvio invio_oltre_capienza(T valore) const { return metti(std::move(valore), true); }

    // Waits for room; false (value dropped) when the receiver is gone.
    boost::asio::awaitable<bool> invia(T valore) const {
        if (!s_) co_return false;
        std::shared_ptr<Sveglia> attesa;
        for (;;) {
            {
                std::unique_lock lock(s_->m);
                if (!s_->ricevitore_vivo) co_return false;
                if (!s_->pieno()) {
                    s_->coda.push_back(std::move(valore));
                    s_->svegli_ricevitore();
                    co_return true;
                }
                if (!attesa) attesa = std::make_shared<Sveglia>(co_await boost::asio::this_coro::executor);
                s_->mittenti_in_attesa.push_back(attesa);
            }
            co_await attesa->aspetta();
        }
    }

    // A shared wake-up rung whenever a value is taken or the receiver leaves: a task that waits on
    // many things polls `prova_invio` after it.
    void osserva_posto(std::shared_ptr<Sveglia> sveglia) const {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        s_->osservatori_posto.push_back(std::move(sveglia));
    }

    // The receiver is still there.
    bool aperto() const {
        if (!s_) return false;
        std::lock_guard lock(s_->m);
        return s_->ricevitore_vivo;
    }

    // Drops this sender now (the same as destroying it).
    void lascia() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->m);
            if (--s_->mittenti == 0) s_->svegli_ricevitore();
        }
        s_.reset();
    }

private:
    void aggancia() {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        ++s_->mittenti;
    }

    EsitoInvio metti(T valore, bool oltre) const {
        if (!s_) return EsitoInvio::Chiuso;
        std::lock_guard lock(s_->m);
        if (!s_->ricevitore_vivo) return EsitoInvio::Chiuso;
        if (!oltre && s_->pieno()) return EsitoInvio::Pieno;
        s_->coda.push_back(std::move(valore));
        s_->svegli_ricevitore();
        return EsitoInvio::Inviato;
    }

    std::shared_ptr<dettaglio::Stato<T>> s_;
};

template <class T>
class Ricevitore {
public:
    Ricevitore() = default;
    explicit Ricevitore(std::shared_ptr<dettaglio::Stato<T>> s) : s_(std::move(s)) {}
    Ricevitore(Ricevitore&&) noexcept = default;
    Ricevitore& operator=(Ricevitore&& o) noexcept {
        chiudi();
        s_ = std::move(o.s_);
        return *this;
    }
    Ricevitore(const Ricevitore&) = delete;
    Ricevitore& operator=(const Ricevitore&) = delete;
    ~Ricevitore() { chiudi(); }

    bool valido() const { return s_ != nullptr; }

    // The oldest value without waiting, or Vuoto, or Chiuso.
    Ricezione<T> prova_a_ricevere() {
        if (!s_) return Chiuso{};
        std::lock_guard lock(s_->m);
        return prendi_con_lock();
    }

    // The oldest value; nothing once every sender is gone and nothing is left, or once `chiudi`
    // was called meanwhile.
    boost::asio::awaitable<std::optional<T>> ricevi() {
        auto sveglia = mia_sveglia();  // kept: `chiudi` may drop the channel's own while this waits
        for (;;) {
            auto r = prova_a_ricevere();
            if (auto* v = std::get_if<T>(&r)) co_return std::move(*v);
            if (std::holds_alternative<Chiuso>(r)) co_return std::nullopt;
            co_await sveglia->aspetta();
        }
    }

    // The oldest value, or Chiuso, or Scaduto when `entro` comes first; the channel is untouched
    // by a deadline that passes.
    boost::asio::awaitable<Ricezione<T>> ricevi_entro(Istante entro) {
        auto sveglia = mia_sveglia();
        for (;;) {
            auto r = prova_a_ricevere();
            if (!std::holds_alternative<Vuoto>(r)) co_return r;
            if (!co_await sveglia->aspetta(entro)) {
                auto ultima = prova_a_ricevere();
                if (std::holds_alternative<Vuoto>(ultima)) co_return Scaduto{};
                co_return ultima;
            }
        }
    }

    // For a receiver that is a plain thread, never a task of the runtime: blocks the thread until
    // a value, Chiuso, or Scaduto at `entro` (without one it waits as long as it takes).
    Ricezione<T> ricevi_bloccante(std::optional<Istante> entro = std::nullopt) {
        if (!s_) return Chiuso{};
        std::unique_lock lock(s_->m);
        const auto pronto = [&] { return !s_->coda.empty() || s_->mittenti == 0; };
        if (!entro) s_->cambiato.wait(lock, pronto);
        else if (!s_->cambiato.wait_until(lock, *entro, pronto)) return Scaduto{};
        return prendi_con_lock();
    }

    // A shared wake-up rung at every send and when the last sender leaves: a task that waits on
    // many sources registers one and polls them with `prova_a_ricevere`.
    void osserva(std::shared_ptr<Sveglia> sveglia) {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        s_->osservatori.push_back(std::move(sveglia));
    }

    void non_osservare(const std::shared_ptr<Sveglia>& sveglia) {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        std::erase(s_->osservatori, sveglia);
    }

    // Every sender is gone and nothing is left (or the receiver was closed).
    bool finito() const {
        if (!s_) return true;
        std::lock_guard lock(s_->m);
        return s_->coda.empty() && s_->mittenti == 0;
    }

    std::size_t in_coda() const {
        if (!s_) return 0;
        std::lock_guard lock(s_->m);
        return s_->coda.size();
    }

    // The receiver leaves: later sends are refused, queued values are dropped, a receive in
    // progress ends as closed.
    void chiudi() {
        if (!s_) return;
        std::deque<T> resto;  // dropped outside the lock: values may own ends of other channels
        {
            std::lock_guard lock(s_->m);
            s_->ricevitore_vivo = false;
            resto.swap(s_->coda);
            if (s_->sveglia_ricevitore) s_->sveglia_ricevitore->suona();
            s_->osservatori.clear();
            // Senders may outlive the runtime (a thread waiting for a process): nothing of the
            // runtime stays with them.
            s_->sveglia_ricevitore.reset();
            s_->svegli_mittenti();
            s_->osservatori_posto.clear();
        }
        s_.reset();
    }

private:
    std::shared_ptr<Sveglia> mia_sveglia() const {
        if (!s_) return nullptr;
        std::lock_guard lock(s_->m);
        return s_->sveglia_ricevitore;
    }

    Ricezione<T> prendi_con_lock() {
        if (!s_->coda.empty()) {
            T v = std::move(s_->coda.front());
            s_->coda.pop_front();
            s_->svegli_mittenti();
            return v;
        }
        if (s_->mittenti == 0) return Chiuso{};
        return Vuoto{};
    }

    std::shared_ptr<dettaglio::Stato<T>> s_;
};

// Bounded: at most `capienza` values wait (at least 1).
template <class T>
std::pair<Mittente<T>, Ricevitore<T>> limitato(const boost::asio::any_io_executor& ex, std::size_t capienza) {
    auto s = std::make_shared<dettaglio::Stato<T>>(std::make_shared<Sveglia>(ex), capienza == 0 ? 1 : capienza);
    return {Mittente<T>(s), Ricevitore<T>(s)};
}

template <class T>
std::pair<Mittente<T>, Ricevitore<T>> illimitato(const boost::asio::any_io_executor& ex) {
    auto s = std::make_shared<dettaglio::Stato<T>>(std::make_shared<Sveglia>(ex), 0);
    return {Mittente<T>(s), Ricevitore<T>(s)};
}

// Unbounded, between plain threads outside any runtime: the receiver takes with
// `ricevi_bloccante` or `prova_a_ricevere` (it has no task wake-up for `ricevi`).
template <class T>
std::pair<Mittente<T>, Ricevitore<T>> illimitato_tra_fili() {
    auto s = std::make_shared<dettaglio::Stato<T>>(nullptr, 0);
    return {Mittente<T>(s), Ricevitore<T>(s)};
}

}  // namespace comune::canale
