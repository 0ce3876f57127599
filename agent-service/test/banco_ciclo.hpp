/*
 * The order of use is: construct the Banco, optionally place a console with metti_console_logind,
 * call avvia, then drive the loop and poll. The constructor sets the environment variables the
 * loop and the doubles read, writes the scripts and the policy, fixes the global time scale and
 * log layer, and makes the command channel. After avvia, the test thread and the two runtime
 * threads share the log memory and the finito_/errore_ flags. Viewer is a separate synchronous
 * WebSocket client with a runtime of its own.
 */
#pragma once
// A bench for the service loop in this process: temporary data, pipe and registry folders, the
// helper and tray doubles copied beside a stand-in executable folder as tolva-helper.exe and
// tolva-tray.exe, a lab port of its own, the loop on a runtime of two threads, and its log lines.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cartella_prova.hpp>
#include <lentezza_prova.hpp>
#include <porta_prova.hpp>
#include <rete_prova.hpp>
#include <comune/registro.hpp>
#include <tolva_agent/servizio/servizio.hpp>
#include <tolva_agent/condiviso/tempi.hpp>

#include "diario_figli.hpp"

namespace banco {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Reads the whole file as text; a file that cannot be opened yields an empty string.
inline std::string leggi(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, and replaces any content already there.
inline void scrivi(const fs::path& p, std::string_view testo) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << testo;
}

// The defaults give a helper script that connects and reports ready and a tray script that only
// connects. A console of "1:0" is passed through the environment, while "logind" switches to seat
// files.
struct Impostazioni {
    std::string modo = "unattended";
    std::string copione_helper = "collega\nready\n";
    std::string copione_tray = "collega\n";
    std::string console = "1:0";  // "logind": from the seat files of metti_console_logind
    bool con_helper = true;
    bool con_tray = true;
    // Passed through prova::scala_tempi to the service's process-wide timing scale.
    double scala = 0.05;
    std::optional<std::chrono::seconds> esci_dopo;
    std::string nome_dati = "dati";
};

class Banco {
public:
    // Every environment variable is set before anything reads it, and the channel exists before
    // the loop, so commands sent early can wait in it.
    explicit Banco(Impostazioni imp = {}) : imp_(std::move(imp)) {
        ::setenv("TOLVA_PIPE_DIR", (cartella_ / "pipe").c_str(), 1);
        ::setenv("TOLVA_REGISTRO", (cartella_ / "registro").c_str(), 1);
        ::setenv("TOLVA_PIATTAFORMA", (cartella_ / "piattaforma").c_str(), 1);
        // In logind mode, TOLVA_SESSIONE_CONSOLE is removed so the console can come only from the
        // seat files; the seats and sessions folders start empty.
        if (imp_.console == "logind") {
            ::unsetenv("TOLVA_SESSIONE_CONSOLE");
            ::setenv("TOLVA_LOGIND", (cartella_ / "logind").c_str(), 1);
            fs::create_directories(cartella_ / "logind" / "seats");
            fs::create_directories(cartella_ / "logind" / "sessions");
        } else {
            ::setenv("TOLVA_SESSIONE_CONSOLE", imp_.console.c_str(), 1);
        }
        // Each role gets its variables, for example TOLVA_PROVA_COPIONE_HELPER and
        // TOLVA_PROVA_DIARIO_TRAY, pointing into this bench's folder.
        for (const char* ruolo : {"HELPER", "TRAY"}) {
            const std::string r = ruolo;
            ::setenv(("TOLVA_PROVA_COPIONE_" + r).c_str(), copione(r).c_str(), 1);
            ::setenv(("TOLVA_PROVA_DIARIO_" + r).c_str(), diario_file(r).c_str(), 1);
        }
        fs::create_directories(cartella_ / "pipe");
        scrivi(copione("HELPER"), imp_.copione_helper);
        scrivi(copione("TRAY"), imp_.copione_tray);
        dati_ = cartella_ / imp_.nome_dati;
        fs::create_directories(dati_);
        programmi_ = cartella_ / "programmi";
        fs::create_directories(programmi_);
        // The doubles' binaries come from the folder named by TOLVA_BIN. They are copied under the
        // service's expected names into a fresh folder, so copy_file finds no existing target.
        const fs::path bin = std::getenv("TOLVA_BIN");
        if (imp_.con_helper) fs::copy_file(bin / "prova-helper", programmi_ / "tolva-helper.exe");
        if (imp_.con_tray) fs::copy_file(bin / "prova-tray", programmi_ / "tolva-tray.exe");
        // The port is chosen before the policy is written, because testo_policy embeds it under
        // [signaling].
        porta_ = porta_libera();
        scrivi(dati_ / "policy.toml", testo_policy());
        tolva_agent::servizio::tempi::imposta_scala_per_prove(prova::scala_tempi(imp_.scala));
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {memoria_});
        auto [tx, rx] = tolva_agent::servizio::canale_comandi(io_.get_executor());
        comandi_ = std::move(tx);
        ricevitore_ = std::move(rx);
    }

    // Only a loop that was started and is still running is asked to stop, with up to 30 s to
    // finish. The runtime is then stopped and its threads joined either way, and the log is left
    // with no layers.
    ~Banco() {
        if (avviato_ && !finito_) {
            tolva_agent::servizio::chiedi_fermata(comandi_);
            aspetta_fine(30s);
        }
        io_.stop();
        for (auto& t : fili_) t.join();
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {});
    }

    // As logind does: the session's file, then seat0 renamed over the old one.
    void metti_console_logind(std::uint32_t sessione, unsigned uid) {
        const auto radice = cartella_ / "logind";
        scrivi(radice / "sessions" / std::to_string(sessione), "UID=" + std::to_string(uid) + "\nCLASS=user\n");
        scrivi(radice / "seats" / ".seat0.nuovo", "ACTIVE=" + std::to_string(sessione) + "\n");
        fs::rename(radice / "seats" / ".seat0.nuovo", radice / "seats" / "seat0");
    }

    // The policy grants every right and turns diagnostics and updates off; only the mode and the
    // port vary.
    std::string testo_policy() const {
        return "mode = \"" + imp_.modo + "\"\n[rights]\ncontrol = true\nview = true\nclipboard = true\nfiles = true\n"
               "[signaling]\nporta = " + std::to_string(porta_) + "\n[log]\ndiagnostica = false\n[aggiornamenti]\nabilitati = false\n";
    }

    // Starts the loop; the channel is made before, so that commands can wait in it.
    void avvia() {
        tolva_agent::servizio::IngressiCiclo in;
        in.cartella_dati = dati_;
        in.cartella_eseguibile = programmi_;
        in.esci_dopo = imp_.esci_dopo;
        in.ricevitore_comandi = std::move(ricevitore_);
        in.mittente_comandi = comandi_;
        in.registro_telemetria = std::make_shared<tolva_agent::RegistroAvviato>();
        // The completion handler records whether the loop ended by an exception. Both flags are
        // atomic because the test thread polls them.
        asio::co_spawn(io_, tolva_agent::servizio::ciclo(std::move(in)), [this](std::exception_ptr e) {
            errore_ = e != nullptr;
            finito_ = true;
        });
        avviato_ = true;
        // Two threads run the same io_context, so the loop's work can proceed in parallel with
        // itself while the test thread polls.
        for (int i = 0; i < 2; ++i) fili_.emplace_back([this] { io_.run(); });
    }

    bool aspetta_fine(std::chrono::milliseconds limite = 30s) {
        return aspetta([this] { return finito_.load(); }, limite);
    }

    // Polls every 10 ms. A condition already true returns at once; once the deadline has passed,
    // the result is false.
    static bool aspetta(const std::function<bool()>& cond, std::chrono::milliseconds limite = 30s) {
        const auto fine = std::chrono::steady_clock::now() + limite;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > fine) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::vector<std::string> righe() const {
        std::vector<std::string> out;
        for (const auto& e : memoria_->eventi()) out.push_back(e.messaggio);
        return out;
    }
    // Counts lines, not occurrences: a line holding `parte` twice counts once.
    std::size_t conta(std::string_view parte) const {
        std::size_t n = 0;
        for (const auto& r : righe()) n += r.find(parte) != std::string::npos;
        return n;
    }
    // With `volte` = 2, it waits until two separate lines contain `parte`.
    bool aspetta_riga(std::string_view parte, std::chrono::milliseconds limite = 30s, std::size_t volte = 1) const {
        return aspetta([&] { return conta(parte) >= volte; }, limite);
    }
    // The index of the first line holding `parte`, or -1.
    long indice(std::string_view parte, std::size_t da = 0) const {
        auto r = righe();
        for (std::size_t i = da; i < r.size(); ++i)
            if (r[i].find(parte) != std::string::npos) return static_cast<long>(i);
        return -1;
    }
    std::string tutte() const {
        std::string out;
        for (const auto& r : righe()) out += r + "\n";
        return out;
    }

    std::vector<json> diario(const std::string& ruolo) const { return diario_figli::voci(diario_file(ruolo)); }
    // The envelopes of a kind that a double received.
    std::vector<json> ricevute(const std::string& ruolo, const std::string& tipo) const {
        return diario_figli::ricevute(diario_file(ruolo), tipo);
    }
    bool aspetta_ricevuta(const std::string& ruolo, const std::string& tipo, std::size_t volte = 1, std::chrono::milliseconds limite = 30s) const {
        return aspetta([&] { return ricevute(ruolo, tipo).size() >= volte; }, limite);
    }
    // One pid for each "avvio" entry, in diary order, so a restarted double shows up as an extra
    // pid.
    std::vector<long> pid_avviati(const std::string& ruolo) const {
        std::vector<long> out;
        for (auto& v : diario(ruolo))
            if (v["evento"] == "avvio") out.push_back(v["pid"].get<long>());
        return out;
    }

    tolva_agent::servizio::MittenteComandi& comandi() { return comandi_; }
    const fs::path& dati() const { return dati_; }
    const fs::path& programmi() const { return programmi_; }
    unsigned short porta() const { return porta_; }
    fs::path copione(const std::string& ruolo) const { return cartella_ / ("copione-" + ruolo); }
    fs::path diario_file(const std::string& ruolo) const { return cartella_ / ("diario-" + ruolo + ".jsonl"); }
    bool finito() const { return finito_; }
    bool errore() const { return errore_; }

private:
    Impostazioni imp_;
    CartellaProva cartella_;
    fs::path dati_, programmi_;
    unsigned short porta_ = 0;
    std::shared_ptr<comune::registro::StratoMemoria> memoria_ = std::make_shared<comune::registro::StratoMemoria>();
    asio::io_context io_;
    std::vector<std::thread> fili_;
    tolva_agent::servizio::MittenteComandi comandi_;
    tolva_agent::servizio::RicevitoreComandi ricevitore_;
    std::atomic<bool> finito_{false};
    std::atomic<bool> errore_{false};
    bool avviato_ = false;
};

// A lab viewer: a WebSocket to the lab server, as the server's own page opens it. Each exchange
// has a deadline of its own (fino_alla_fine).
class Viewer {
public:
    explicit Viewer(unsigned short porta) : ws_(io_) {
        const asio::ip::tcp::endpoint dove(asio::ip::make_address("127.0.0.1"), porta);
        const auto host = "127.0.0.1:" + std::to_string(porta);
        ws_.set_option(boost::beast::websocket::stream_base::decorator(
            [host](boost::beast::websocket::request_type& r) { r.set(boost::beast::http::field::origin, "http://" + host); }));
        // The lab server listens a moment after the loop has started it (after "ciclo avviato",
        // too): a refused connection is tried again until it listens.
        boost::beast::error_code ec;
        // Only a refused connection is retried, for up to 60 s; any other error, or success,
        // leaves the loop.
        for (const auto fine = std::chrono::steady_clock::now() + 60s;;) {
            ec = fino_alla_fine(io_, flusso(), 20s, [&](auto fatto) { flusso().async_connect(dove, fatto); });
            if (ec != asio::error::connection_refused || std::chrono::steady_clock::now() >= fine) break;
            // The failed socket is closed before trying again.
            flusso().close();
            std::this_thread::sleep_for(20ms);
        }
        // The handshake on "/ws" runs only if the connection succeeded; any error from either step
        // throws.
        if (!ec) ec = fino_alla_fine(io_, flusso(), 20s, [&](auto fatto) { ws_.async_handshake(host, "/ws", fatto); });
        if (ec) throw std::runtime_error("il viewer non si collega: " + ec.message());
    }
    void manda(const std::string& testo) {
        const auto ec = fino_alla_fine(io_, flusso(), 20s, [&](auto fatto) { ws_.async_write(asio::buffer(testo), fatto); });
        if (ec) ADD_FAILURE() << "il testo del viewer non è uscito: " << ec.message();
    }
    // Any error, including the deadline running out, gives nullopt; a non-JSON text makes
    // json::parse throw.
    std::optional<json> ricevi(std::chrono::seconds limite = 20s) {
        boost::beast::flat_buffer buffer;
        const auto ec = fino_alla_fine(io_, flusso(), limite, [&](auto fatto) { ws_.async_read(buffer, fatto); });
        if (ec) return std::nullopt;
        return json::parse(boost::beast::buffers_to_string(buffer.data()));
    }
    void chiudi() {
        (void)fino_alla_fine(io_, flusso(), 20s,
                             [&](auto fatto) { ws_.async_close(boost::beast::websocket::close_code::normal, fatto); });
    }

private:
    boost::beast::tcp_stream& flusso() { return boost::beast::get_lowest_layer(ws_); }

    // A runtime separate from the bench's threads, driven only through the exchanges above.
    asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

}  // namespace banco
