// A stand-in for tolva-helper or tolva-tray (built once per role). It connects to the child pipe
// of its session, follows a script, then reads envelopes until the pipe closes, writing what it
// sees to a journal.
//
// Environment (the agent passes TOLVA_* variables to its children):
//   TOLVA_PROVA_COPIONE_HELPER / _TRAY  the script file, read at each start
//   TOLVA_PROVA_DIARIO_HELPER / _TRAY   the journal: one JSON object per line
//   TOLVA_SESSIONE                      the session the agent started it in (pipe name)
// A received envelope's entry carries "t_ns", the steady clock when it was read (benchmarks).
//
// Script: one command per line; "# ..." is a comment; a line "@N command" applies only to the
// N-th start of this role (counted in the file <script>.avvii).
//   attendi MS                  sleep
//   collega                     connect to \\.\pipe\tolva-helper-S or tolva-tray-S
//   ready                       send Ready
//   manda JSON                  send an envelope given in protobuf's JSON form ({} is body-less)
//   esci CODICE                 exit at once with that code
//   crolla                      abort (a native crash)
//   consenso si|no MOTIVO|mai   how to answer each ConsentRequest (default: mai)
//   offerta JSON-TEXT           on OpenSession, send SignalingOut with this SDP text as payload
//   reagisci TIPO esci CODICE   on an envelope of that kind, exit with the code
//   reagisci TIPO manda JSON    on an envelope of that kind, send the envelope
//   reagisci TIPO raffica N BYTE MS   on an envelope of that kind, send N SignalingOut of BYTE bytes,
//                               MS apart, each payload starting with "t=<steady clock ns>\n" (benchmarks)
//   chiudi                      close the pipe and go on with the script
//   sordo                       stop reading: the service's writes to the pipe fail from now on
//   collega_sordo               collega, then sordo at once (before the service can write)
//   ignora_chiusura             when the pipe closes, stay alive instead of exiting
//   esci_a_fine CODICE          the exit code when the pipe closes (default 0)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <ipc_win/pipe.hpp>

namespace asio = boost::asio;
using ipc_win::Busta;
using nlohmann::json;

namespace {

#ifdef RUOLO_HELPER
constexpr const char* RUOLO = "helper";
constexpr const char* VAR_COPIONE = "TOLVA_PROVA_COPIONE_HELPER";
constexpr const char* VAR_DIARIO = "TOLVA_PROVA_DIARIO_HELPER";
#else
constexpr const char* RUOLO = "tray";
constexpr const char* VAR_COPIONE = "TOLVA_PROVA_COPIONE_TRAY";
constexpr const char* VAR_DIARIO = "TOLVA_PROVA_DIARIO_TRAY";
#endif

std::string variabile(const char* nome) {
    const char* v = std::getenv(nome);
    return v ? v : "";
}

void annota(json voce) {
    const auto file = variabile(VAR_DIARIO);
    if (file.empty()) return;
    voce["pid"] = ::getpid();
    voce["ruolo"] = RUOLO;
    std::ofstream out(file, std::ios::app);
    out << voce.dump() << "\n";
}

std::string come_json(const Busta& b) {
    std::string testo;
    google::protobuf::util::JsonPrintOptions o;
    o.always_print_primitive_fields = true;
    (void)google::protobuf::util::MessageToJsonString(b, &testo, o);
    return testo;
}

std::string tipo(const Busta& b) {
    auto n = ipc_win::servizio::nome_del_corpo(b);
    return n ? std::string(*n) : "vuota";
}

// This start's number, counted in a file beside the script.
int numero_avvio(const std::string& copione) {
    const auto file = copione + ".avvii";
    int n = 0;
    {
        std::ifstream in(file);
        in >> n;
    }
    ++n;
    std::ofstream(file, std::ios::trunc) << n;
    return n;
}

std::vector<std::string> righe_del_copione() {
    std::vector<std::string> out;
    const auto file = variabile(VAR_COPIONE);
    if (file.empty()) return out;
    const int avvio = numero_avvio(file);
    std::ifstream in(file);
    std::string riga;
    while (std::getline(in, riga)) {
        if (riga.empty() || riga[0] == '#') continue;
        if (riga[0] == '@') {
            const auto spazio = riga.find(' ');
            if (spazio == std::string::npos || std::atoi(riga.c_str() + 1) != avvio) continue;
            riga = riga.substr(spazio + 1);
        }
        out.push_back(riga);
    }
    return out;
}

struct Regole {
    std::string consenso = "mai";
    std::string motivo_no;
    std::optional<std::string> offerta;
    bool ignora_chiusura = false;
    int esci_a_fine = 0;
    std::vector<std::pair<std::string, std::string>> reazioni;  // kind -> "esci N" or "manda JSON"
};

asio::awaitable<int> esegui(std::vector<std::string> copione) {
    Regole regole;
    std::optional<ipc_win::Pipe> pipe;
    const auto scrivi = [&](Busta b) -> asio::awaitable<bool> {
        if (!pipe) co_return false;
        auto r = co_await ipc_win::pipe::scrivi_busta(*pipe, b);
        annota({{"evento", "mandata"}, {"tipo", tipo(b)}, {"ok", r.has_value()}});
        co_return r.has_value();
    };

    for (const auto& riga : copione) {
        std::istringstream in(riga);
        std::string cmd;
        in >> cmd;
        std::string resto;
        std::getline(in >> std::ws, resto);
        if (cmd == "attendi") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(resto.c_str())));
        } else if (cmd == "collega" || cmd == "collega_sordo") {
            const auto nome = std::string(R"(\\.\pipe\tolva-)") + RUOLO + "-" + variabile("TOLVA_SESSIONE");
            auto p = co_await ipc_win::pipe::connetti(nome);
            if (p && cmd == "collega_sordo") {
                boost::system::error_code ec;
                p->flusso().shutdown(asio::socket_base::shutdown_receive, ec);
            }
            annota({{"evento", "collegato"}, {"ok", p.has_value()}, {"errore", p ? "" : p.error().testo()}});
            if (!p) co_return 9;
            pipe.emplace(std::move(*p));
        } else if (cmd == "ready") {
            Busta b;
            b.mutable_ready()->add_encoders("software");
            b.mutable_ready()->add_encoders("mf");
            b.mutable_ready()->set_desktop("Default");
            co_await scrivi(std::move(b));
        } else if (cmd == "manda") {
            Busta b;
            if (!google::protobuf::util::JsonStringToMessage(resto, &b).ok()) co_return 8;
            co_await scrivi(std::move(b));
        } else if (cmd == "esci") {
            annota({{"evento", "esco"}, {"codice", std::atoi(resto.c_str())}});
            co_return std::atoi(resto.c_str());
        } else if (cmd == "crolla") {
            std::abort();
        } else if (cmd == "consenso") {
            std::istringstream r(resto);
            r >> regole.consenso;
            std::getline(r >> std::ws, regole.motivo_no);
        } else if (cmd == "offerta") {
            regole.offerta = json::parse(resto).get<std::string>();
        } else if (cmd == "reagisci") {
            std::istringstream r(resto);
            std::string tipo_busta, azione;
            r >> tipo_busta;
            std::getline(r >> std::ws, azione);
            regole.reazioni.emplace_back(tipo_busta, azione);
        } else if (cmd == "chiudi") {
            pipe.reset();
            annota({{"evento", "chiusa"}});
        } else if (cmd == "sordo") {
            if (pipe) {
                boost::system::error_code ec;
                pipe->flusso().shutdown(asio::socket_base::shutdown_receive, ec);
            }
            annota({{"evento", "sordo"}});
        } else if (cmd == "ignora_chiusura") {
            regole.ignora_chiusura = true;
        } else if (cmd == "esci_a_fine") {
            regole.esci_a_fine = std::atoi(resto.c_str());
        }
    }
    if (!pipe) {
        if (regole.ignora_chiusura)
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        co_return regole.esci_a_fine;
    }

    ipc_win::LettorePipe lettore;
    for (;;) {
        auto letta = co_await ipc_win::pipe::leggi_busta(*pipe, lettore);
        if (!letta) {
            annota({{"evento", "pipe_chiusa"}, {"errore", letta.error().testo()}});
            break;
        }
        const auto letta_alle = std::chrono::steady_clock::now().time_since_epoch().count();
        const auto& b = *letta;
        annota({{"evento", "ricevuta"}, {"tipo", tipo(b)}, {"busta", json::parse(come_json(b))}, {"t_ns", letta_alle}});
        if (b.corpo_case() == Busta::kConsentRequest && regole.consenso != "mai") {
            Busta r;
            r.mutable_consent_reply()->set_id(b.consent_request().id());
            r.mutable_consent_reply()->set_accepted(regole.consenso == "si");
            r.mutable_consent_reply()->set_reason(regole.consenso == "si" ? "" : regole.motivo_no);
            co_await scrivi(std::move(r));
        } else if (b.corpo_case() == Busta::kOpenSession && regole.offerta) {
            Busta o;
            o.mutable_signaling_out()->set_payload(*regole.offerta);
            co_await scrivi(std::move(o));
        }
        for (const auto& [tipo_busta, azione] : regole.reazioni) {
            if (tipo_busta != tipo(b)) continue;
            if (azione.rfind("esci ", 0) == 0) {
                annota({{"evento", "esco"}, {"codice", std::atoi(azione.c_str() + 5)}});
                co_return std::atoi(azione.c_str() + 5);
            }
            if (azione.rfind("raffica ", 0) == 0) {
                std::istringstream r(azione.substr(8));
                int n = 0, byte = 0, ms = 0;
                r >> n >> byte >> ms;
                for (int i = 0; i < n; ++i) {
                    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
                    std::string carico = "t=" + std::to_string(t) + "\n";
                    if (static_cast<int>(carico.size()) < byte) carico.append(static_cast<std::size_t>(byte) - carico.size(), 'a');
                    Busta o;
                    o.mutable_signaling_out()->set_payload(std::move(carico));
                    if (!pipe || !(co_await ipc_win::pipe::scrivi_busta(*pipe, o))) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                }
            }
            if (azione.rfind("manda ", 0) == 0) {
                Busta m;
                if (google::protobuf::util::JsonStringToMessage(azione.substr(6), &m).ok()) co_await scrivi(std::move(m));
            }
        }
    }
    if (regole.ignora_chiusura) {
        annota({{"evento", "ignoro_la_chiusura"}});
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    co_return regole.esci_a_fine;
}

}  // namespace

// The descriptors this process got from whoever started it, by number, with what they point to
// (the listing's own descriptor left out).
json descrittori_ereditati() {
    json out = json::object();
    std::error_code ec;
    for (const auto& voce : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec_link;
        const auto dove = std::filesystem::read_symlink(voce.path(), ec_link).string();
        if (dove.starts_with("/proc/") && dove.ends_with("/fd")) continue;
        out[voce.path().filename().string()] = dove;
    }
    return out;
}

int main(int argc, char** argv) {
    const json ereditati = descrittori_ereditati();
    json argomenti = json::array();
    for (int i = 1; i < argc; ++i) argomenti.push_back(argv[i]);
    annota({{"evento", "avvio"}, {"argv", argomenti}, {"sessione", variabile("TOLVA_SESSIONE")}, {"uid", ::getuid()},
            {"home", variabile("HOME")}, {"fd", ereditati}});
    asio::io_context io;
    int codice = 0;
    asio::co_spawn(io, esegui(righe_del_copione()), [&](std::exception_ptr e, int c) { codice = e ? 70 : c; });
    io.run();
    return codice;
}
