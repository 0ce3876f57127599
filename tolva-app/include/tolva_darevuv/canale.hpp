#pragma once
// An unbounded first-in first-out channel between threads: sending never blocks and fails only
// once the receiver has gone; the receiver sees the end when every sender has gone.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tolva_darevuv {

template <class T>
class Canale {
public:
    struct Stato {
        std::mutex m;
        std::condition_variable cv;
        std::deque<T> coda;
        int mittenti = 0;
        bool ricevente = true;
    };

    class Mittente {
    public:
        Mittente() = default;
        explicit Mittente(std::shared_ptr<Stato> s) : s_(std::move(s)) {
            std::lock_guard l(s_->m);
            ++s_->mittenti;
        }
        Mittente(const Mittente& a) : Mittente(a.s_) {}
        Mittente(Mittente&& a) noexcept = default;
        Mittente& operator=(Mittente a) noexcept {
            std::swap(s_, a.s_);
            return *this;
        }
        ~Mittente() {
            if (!s_) return;
            std::lock_guard l(s_->m);
            if (--s_->mittenti == 0) s_->cv.notify_all();
        }
        // False when the receiver has gone: the value is dropped.
        bool manda(T valore) const {
            if (!s_) return false;
            {
                std::lock_guard l(s_->m);
                if (!s_->ricevente) return false;
                s_->coda.push_back(std::move(valore));
            }
            s_->cv.notify_one();
            return true;
        }

    private:
        std::shared_ptr<Stato> s_;
    };

    class Ricevente {
    public:
        explicit Ricevente(std::shared_ptr<Stato> s) : s_(std::move(s)) {}
        Ricevente(Ricevente&&) noexcept = default;
        ~Ricevente() {
            if (!s_) return;
            std::lock_guard l(s_->m);
            s_->ricevente = false;
            s_->coda.clear();
        }
        // The next value, or nothing once the queue is empty and every sender has gone.
        std::optional<T> ricevi() {
            std::unique_lock l(s_->m);
            s_->cv.wait(l, [&] { return !s_->coda.empty() || s_->mittenti == 0; });
            if (s_->coda.empty()) return std::nullopt;
            T v = std::move(s_->coda.front());
            s_->coda.pop_front();
            return v;
        }

    private:
        std::shared_ptr<Stato> s_;
    };

    static std::pair<Mittente, Ricevente> nuovo() {
        auto s = std::make_shared<Stato>();
        return {Mittente(s), Ricevente(s)};
    }
};

// The answers for the page: producers append at the back, the window takes from the front. The
// lock is held only to append or take one text.
class CodaRisposte {
public:
    void spingi(std::string testo) {
        std::lock_guard l(m_);
        coda_.push_back(std::move(testo));
    }
    std::optional<std::string> prendi() {
        std::lock_guard l(m_);
        if (coda_.empty()) return std::nullopt;
        std::string t = std::move(coda_.front());
        coda_.pop_front();
        return t;
    }

private:
    std::mutex m_;
    std::deque<std::string> coda_;
};

}  // namespace tolva_darevuv
