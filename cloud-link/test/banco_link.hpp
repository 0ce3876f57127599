#pragma once
// What the link's tests share: the agent's runtime on a few threads, the link's TLS settings
// trusting the test authority, and waits on the link's events with a limit.
#include <cloud_link/collegamento.hpp>

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include <cloud_signal/server_signal.hpp>
#include <comune/registro.hpp>
#include <gtest/gtest.h>

namespace cloud_link::collegamento {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace ev = motore::evento;

// The agent's runtime: several threads, as in the service. Each test ends its links before the
// runtime goes, as the service does.
class Banco {
public:
    Banco() : lavoro_(asio::make_work_guard(ioc_)) {
        registro_ = std::make_shared<comune::registro::StratoMemoria>();
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("debug"), {registro_});
        for (int i = 0; i < 2; ++i) fili_.emplace_back([this] { ioc_.run(); });
    }
    ~Banco() {
        lavoro_.reset();
        ioc_.stop();
        for (auto& f : fili_) f.join();
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {});
    }

    asio::any_io_executor ex() { return ioc_.get_executor(); }
    comune::registro::StratoMemoria& registro() { return *registro_; }

    // The link's TLS settings: TLS 1.2 and 1.3, trusting the test authority.
    static motore::ConfigurazioneTls tls(const cloud_signal::ServerSignal& server) {
        auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
        c->add_certificate_authority(asio::buffer(server.autorita().ca_pem));
        return c;
    }

    template <class T>
    T aspetta(asio::awaitable<T> a) {
        return asio::co_spawn(ex(), std::move(a), asio::use_future).get();
    }

    // The next event, or nothing when the link ended or the time ran out.
    std::optional<EventoCollegamento> evento(Collegamento& c, std::chrono::seconds entro = 20s) {
        auto r = aspetta(c.eventi.ricevi_entro(std::chrono::steady_clock::now() + entro));
        if (auto* e = std::get_if<EventoCollegamento>(&r)) return std::move(*e);
        return std::nullopt;
    }
    // Drains what the link still says until its channel closes.
    bool chiuso_entro(Collegamento& c, std::chrono::seconds entro) {
        const auto fine = std::chrono::steady_clock::now() + entro;
        for (;;) {
            auto r = aspetta(c.eventi.ricevi_entro(fine));
            if (std::holds_alternative<Chiuso>(r)) return true;
            if (std::holds_alternative<Scaduto>(r)) return false;
        }
    }
    void comanda(Collegamento& c, IngressoCollegamento i) {
        aspetta([](Mittente<IngressoCollegamento> m, IngressoCollegamento i) -> asio::awaitable<bool> {
            co_return co_await m.invia(std::move(i));
        }(c.comandi, std::move(i)));
    }

private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> lavoro_;
    std::vector<std::thread> fili_;
    std::shared_ptr<comune::registro::StratoMemoria> registro_;
};

constexpr const char* DEVICE = "0123456789abcdef01234567";

struct Identita {
    std::shared_ptr<chiave::IdentitaEffimera> chiave = *chiave::identita_effimera();
    cloud_signal::Opzioni opzioni(cloud_signal::Condotta c = cloud_signal::Condotta::Normale) const {
        cloud_signal::Opzioni o;
        o.condotta = c;
        o.chiavi[DEVICE] = chiave->pem_pubblica();
        return o;
    }
    std::unique_ptr<Firmatario> firmatario() const { return std::make_unique<chiave::FirmatarioEffimero>(chiave); }
};

template <class T>
const T& come(const std::optional<EventoCollegamento>& e) {
    EXPECT_TRUE(e.has_value());
    EXPECT_TRUE(e && std::holds_alternative<T>(*e)) << (e ? motore::testo_evento(*e).second : "nessun evento");
    static const T vuoto{};
    return e && std::holds_alternative<T>(*e) ? std::get<T>(*e) : vuoto;
}

template <class Predicato>
bool entro(std::chrono::milliseconds limite, Predicato p) {
    const auto fine = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fine) {
        if (p()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return p();
}

}  // namespace
}  // namespace cloud_link::collegamento
