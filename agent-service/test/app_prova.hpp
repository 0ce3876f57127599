#pragma once
// A bench for the desktop-application side: a data folder, the cloud API double with its
// assistance routes, the server running on its own runtime, a client over the real pipe, and the
// commands the loop would receive.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cartella_prova.hpp>
#include <cloud_api/assistenza.hpp>
#include <cloud_api/server.hpp>
#include <comune/registro.hpp>
#include <identita_win/chiave.hpp>
#include <identita_win/identita.hpp>
#include <ipc_win/pipe.hpp>
#include <piattaforma/pipe_nominata.hpp>
#include <piattaforma/processo.hpp>

#include <tolva_agent/app/app.hpp>
#include <tolva_agent/arruolamento/contesto.hpp>
#include <tolva_agent/app/assistenza_flusso.hpp>

namespace app_prova {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace app = tolva_agent::app;
namespace ti = ipc_win::interno;
using namespace std::chrono_literals;

inline std::string leggi(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}
inline void scrivi(const fs::path& p, std::string_view t) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << t;
}

// Waits for a condition, at most `limite`.
inline bool aspetta(const std::function<bool()>& c, std::chrono::milliseconds limite = 60s) {
    const auto fine = std::chrono::steady_clock::now() + limite;
    while (!c()) {
        if (std::chrono::steady_clock::now() > fine) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline const char* POLICY = "# la policy di prova\nmode = \"approval\"\n\n[cloud]\n# fine\n";

class BancoApp : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TOLVA_PIPE_DIR", (cartella_ / "pipe").c_str(), 1);
        ::setenv("TOLVA_PIATTAFORMA", (cartella_ / "piattaforma").c_str(), 1);
        ::setenv("TOLVA_REGISTRO", (cartella_ / "registro").c_str(), 1);
        ::setenv("COMPUTERNAME", "PC-BANCO", 1);
        fs::create_directories(cartella_ / "pipe");
        dati_ = cartella_ / "dati";
        fs::create_directories(dati_);
        scrivi(dati_ / "policy.toml", POLICY);
        log_ = std::make_shared<comune::registro::StratoMemoria>();
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("debug"), {log_});
        contesto_ = app::nuovo_contesto(dati_, api_.indirizzo() + "//", io_->get_executor(),
                                        [this](app::ComandoApp c) -> asio::awaitable<bool> {
                                            std::lock_guard l(m_);
                                            comandi_.push_back(std::move(c));
                                            co_return true;
                                        });
        contesto_->tempi = app::TempiApp::scalati(0.01);
        for (int i = 0; i < 2; ++i) fili_.emplace_back([this] { io_->run(); });
    }
    void TearDown() override {
        lavoro_.reset();
        io_->stop();
        for (auto& f : fili_) f.join();
        // The runtime goes with its blocking pool: the jobs still running end before it does.
        io_.reset();
        server_api_.reset();
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {});
    }

    // Starts the server; returns once its first instance listens, which it does a moment after
    // it starts (after its line "la pipe dell'applicazione desktop è aperta", too).
    void avvia_server(app::OperazioneArruolamento arruola = app::arruola_da_app) {
        asio::co_spawn(*io_, app::servi_pipe_app(contesto_, std::move(arruola)), asio::detached);
        EXPECT_TRUE(pipe_in_ascolto()) << "la pipe dell'applicazione non c'e'";
    }
    // Whether the pipe's name is there (an instance listens, or its client is being served), waited for.
    bool pipe_in_ascolto(std::chrono::milliseconds limite = 60s) {
        const auto percorso = piattaforma::pipe_nominata::percorso_di(nome_pipe);
        return percorso && aspetta(
                               [&] {
                                   std::error_code ec;
                                   return fs::exists(*percorso, ec);
                               },
                               limite);
    }

    // One request over a new connection, the answer of the awaited kind.
    ti::Busta chiedi(ti::Busta richiesta, ipc_win::Corpo atteso) {
        asio::io_context io;
        std::optional<ti::Busta> risposta;
        std::string errore;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto pipe = co_await ipc_win::pipe::connetti(nome_pipe);
            if (!pipe) { errore = pipe.error().testo(); co_return; }
            co_await scambia(*pipe, std::move(richiesta), atteso, risposta, errore);
        }, asio::detached);
        // A service that never answers fails the request, never holds the test.
        io.run_for(std::chrono::seconds(60));
        if (!risposta) ADD_FAILURE() << (errore.empty() ? "nessuna risposta in 60 s" : errore);
        return risposta.value_or(ti::Busta{});
    }

    static asio::awaitable<void> scambia(ipc_win::ClientPipe& pipe, ti::Busta richiesta, ipc_win::Corpo atteso,
                                         std::optional<ti::Busta>& risposta, std::string& errore) {
        if (auto s = co_await ipc_win::pipe::scrivi_busta(pipe, richiesta); !s) { errore = s.error().testo(); co_return; }
        ipc_win::LettorePipe lettore;
        for (;;) {
            auto b = co_await ipc_win::pipe::leggi_busta(pipe, lettore);
            if (!b) { errore = b.error().testo(); co_return; }
            if (b->corpo_case() == atteso) { risposta = std::move(*b); co_return; }
        }
    }

    ti::StatoComputer stato() {
        ti::Busta b;
        b.mutable_chiedi_stato();
        return chiedi(std::move(b), ti::Busta::kStatoComputer).stato_computer();
    }
    ti::StatoAssistenza assistenza(int tipo, bool resta = false) {
        ti::Busta b;
        if (tipo == 0) b.mutable_chiedi_assistenza();
        else if (tipo == 1) b.mutable_annulla_assistenza();
        else b.mutable_risposta_resta()->set_resta(resta);
        return chiedi(std::move(b), ti::Busta::kStatoAssistenza).stato_assistenza();
    }
    ti::EsitoModo imposta_modo(bool senza_conferma) {
        ti::Busta b;
        b.mutable_imposta_modo()->set_senza_conferma(senza_conferma);
        return chiedi(std::move(b), ti::Busta::kEsitoModo).esito_modo();
    }
    ti::EsitoArruolamento arruola(std::string token, std::string nome = {}, bool senza_conferma = true) {
        ti::Busta b;
        b.mutable_arruola()->set_token(std::move(token));
        b.mutable_arruola()->set_nome(std::move(nome));
        b.mutable_arruola()->set_senza_conferma(senza_conferma);
        return chiedi(std::move(b), ti::Busta::kEsitoArruolamento).esito_arruolamento();
    }
    ti::EsitoScollega scollega() {
        ti::Busta b;
        b.mutable_scollega();
        return chiedi(std::move(b), ti::Busta::kEsitoScollega).esito_scollega();
    }
    std::string fase() {
        auto& r = *contesto_->assistenza;
        std::lock_guard l(r.mutex);
        return std::string(tolva_agent::assistenza::testo_fase(tolva_agent::assistenza::fase(r, tolva_agent::assistenza::secondi_unix())));
    }

    // Commands the loop received, by kind (0 IdentitaCambiata, 1 ModoCambiato, 2 AssistenzaRaccolta).
    std::vector<app::ComandoApp> comandi() {
        std::lock_guard l(m_);
        return comandi_;
    }
    int conta_comandi(std::size_t tipo) {
        int n = 0;
        for (const auto& c : comandi()) n += c.index() == tipo;
        return n;
    }

    // An identity as an enrolment or a stay-connected would leave it, with its machine key.
    void metti_identita(identita_win::DiChi di_chi, std::string studio = {}, std::string device = "0123456789abcdef01234567") {
        auto chiave = identita_win::chiave::custodisci(identita_win::NOME_CHIAVE_DISPOSITIVO, identita_win::CUSTODI);
        ASSERT_TRUE(chiave) << chiave.error().testo();
        identita_win::Identita id;
        id.deviceId = std::move(device);
        id.tenantId = "t-1";
        id.attestation = "att";
        id.chiave = {chiave->chiave.provider(), std::string(identita_win::NOME_CHIAVE_DISPOSITIVO)};
        id.jwksCloud = nlohmann::json{{"keys", nlohmann::json::array()}};
        id.arruolatoIl = "2026-01-01T00:00:00Z";
        id.di_chi = di_chi;
        id.studio = std::move(studio);
        tolva_agent::arruolamento::ScrittoreIdentita scrittore;
        ASSERT_TRUE(identita_win::identita::scrivi_identita(dati_, id, scrittore));
        // The cloud knows the key it enrolled: only that key may declare this PC's mode.
        auto pem = identita_win::chiave_pubblica::pem_pubblica(chiave->chiave);
        ASSERT_TRUE(pem);
        cloud_.arruolata(id.deviceId, *pem);
    }

    const std::string nome_pipe{app::NOME_PIPE_APP};
    CartellaProva cartella_;
    fs::path dati_;
    std::shared_ptr<comune::registro::StratoMemoria> log_;
    // The server stops in TearDown, before the routes it calls go away: blocking jobs of the
    // test may still be asking.
    std::unique_ptr<cloud_api::CloudApiFinta> server_api_ = std::make_unique<cloud_api::CloudApiFinta>();
    cloud_api::CloudApiFinta& api_ = *server_api_;
    cloud_api::AssistenzaFinta cloud_{api_};
    std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
    asio::executor_work_guard<asio::io_context::executor_type> lavoro_{io_->get_executor()};
    std::vector<std::thread> fili_;
    std::shared_ptr<app::ContestoApp> contesto_;
    std::mutex m_;
    std::vector<app::ComandoApp> comandi_;
};

}  // namespace app_prova
