// A stand-in for the agent's server of the desktop application's pipe. It serves one client at a
// time, answers every request kind as the service does, and can be told to be busy, slow, to send
// an envelope of another kind (or one without a body) before each answer, or to answer a kind with
// a given envelope. It prints "pronto" once the pipe exists and runs until it is stopped.
//
//   prova-agente-app [--pipe NOME] [--ritardo-ms N] [--prima-altro-tipo] [--prima-vuota]
//                    [--occupata-ms N] [--risposte FILE.json] [--ricevute FILE.jsonl]
//
// --risposte holds an object: request field name ("chiedi_stato", "arruola", ...) -> the whole
// answer envelope in protobuf's JSON form. --ricevute gets one JSON line per request received.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <comune/tempo.hpp>
#include <comune/utf8.hpp>
#include <ipc_win/pipe.hpp>
#include <piattaforma/pipe_nominata.hpp>
#include <piattaforma/sicurezza.hpp>

namespace asio = boost::asio;
using ipc_win::Busta;

namespace {

struct Opzioni {
    std::string pipe = R"(\\.\pipe\tolva-app)";
    std::chrono::milliseconds ritardo{0};
    std::chrono::milliseconds occupata{0};
    bool prima_altro_tipo = false;
    bool prima_vuota = false;
    std::map<std::string, Busta> risposte;
    std::string ricevute;
};

[[noreturn]] void esci(const std::string& motivo) {
    std::cerr << "prova-agente-app: " << motivo << "\n";
    std::exit(2);
}

Opzioni leggi_opzioni(int argc, char** argv) {
    Opzioni o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto valore = [&]() -> std::string {
            if (i + 1 >= argc) esci(a + " vuole un valore");
            return argv[++i];
        };
        if (a == "--pipe") o.pipe = valore();
        else if (a == "--ritardo-ms") o.ritardo = std::chrono::milliseconds(std::stoll(valore()));
        else if (a == "--occupata-ms") o.occupata = std::chrono::milliseconds(std::stoll(valore()));
        else if (a == "--prima-altro-tipo") o.prima_altro_tipo = true;
        else if (a == "--prima-vuota") o.prima_vuota = true;
        else if (a == "--ricevute") o.ricevute = valore();
        else if (a == "--risposte") {
            std::ifstream f(valore());
            std::stringstream testo;
            testo << f.rdbuf();
            const auto radice = nlohmann::json::parse(testo.str(), nullptr, false);
            if (!radice.is_object()) esci("--risposte non si legge");
            for (const auto& [chiave, v] : radice.items()) {
                Busta b;
                if (!google::protobuf::util::JsonStringToMessage(v.dump(), &b).ok()) esci("risposta per " + chiave + " storta");
                o.risposte[chiave] = b;
            }
        } else esci("opzione sconosciuta " + a);
    }
    return o;
}

// The request's field name, as --risposte names it.
std::string nome_campo(const Busta& b) {
    const auto* campo = Busta::descriptor()->FindFieldByNumber(static_cast<int>(b.corpo_case()));
    return campo ? campo->name() : "";
}

// What the service answers, as it does for each kind; nothing for a body it does not serve.
std::optional<Busta> risposta_di_difetto(const Busta& richiesta) {
    Busta r;
    switch (richiesta.corpo_case()) {
        case Busta::kChiediStato: {
            auto* s = r.mutable_stato_computer();
            s->set_arruolato(true);
            s->set_device_id("d-0001");
            s->set_nome("Banco di prova");
            s->set_modo("consent");
            s->set_versione("1.0.47");
            break;
        }
        case Busta::kArruola: {
            const auto& a = richiesta.arruola();
            auto* e = r.mutable_esito_arruolamento();
            if (comune::utf8::taglia_spazi(a.token()).empty()) {
                e->set_codice("token_rifiutato");
                e->set_errore("il token e' vuoto");
            } else if (comune::utf8::lunghezza_utf16(a.nome()) > 256) {
                e->set_codice("altro");
                e->set_errore("il nome e' troppo lungo");
            } else {
                e->set_ok(true);
                e->set_device_id("d-0001");
                e->set_nome(a.nome());
            }
            break;
        }
        case Busta::kChiediAssistenza: {
            auto* s = r.mutable_stato_assistenza();
            s->set_stato("in_attesa");
            s->set_codice("123456");
            s->set_secondi_rimasti(600);
            break;
        }
        case Busta::kAnnullaAssistenza: r.mutable_stato_assistenza()->set_stato("annullata"); break;
        case Busta::kRispostaResta:
            r.mutable_stato_assistenza()->set_stato(richiesta.risposta_resta().resta() ? "collegato" : "chiusa");
            break;
        case Busta::kScollega: r.mutable_esito_scollega()->set_ok(true); break;
        case Busta::kAggiornaAdesso: {
            auto* e = r.mutable_esito_aggiorna_adesso();
            e->set_ok(true);
            auto* a = e->mutable_avanzamento();
            a->set_fase(richiesta.aggiorna_adesso().solo_avanzamento() ? "fermo" : "controllo");
            a->set_versione_corrente("1.0.47");
            break;
        }
        case Busta::kImpostaModo: {
            auto* e = r.mutable_esito_modo();
            e->set_ok(true);
            e->set_modo(richiesta.imposta_modo().senza_conferma() ? "unattended" : "consent");
            break;
        }
        default: return std::nullopt;
    }
    return r;
}

void annota(const Opzioni& o, const Busta& b) {
    if (o.ricevute.empty()) return;
    google::protobuf::util::JsonPrintOptions opzioni;
    opzioni.preserve_proto_field_names = true;
    opzioni.always_print_primitive_fields = true;
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(b, &json, opzioni);
    std::ofstream f(o.ricevute, std::ios::app);
    f << json << "\n";
}

asio::awaitable<void> pausa(std::chrono::milliseconds durata) {
    asio::steady_timer t(co_await asio::this_coro::executor, durata);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> manda(ipc_win::Pipe& pipe, Busta b) {
    b.set_ts_ms(comune::ora_ms());
    co_return (co_await ipc_win::pipe::scrivi_busta(pipe, b)).has_value();
}

asio::awaitable<void> servi(const Opzioni& o, ipc_win::Pipe pipe) {
    ipc_win::LettorePipe lettore;
    for (;;) {
        auto richiesta = co_await ipc_win::pipe::leggi_busta(pipe, lettore);
        if (!richiesta) co_return;
        annota(o, *richiesta);
        std::optional<Busta> risposta;
        if (auto it = o.risposte.find(nome_campo(*richiesta)); it != o.risposte.end()) risposta = it->second;
        else risposta = risposta_di_difetto(*richiesta);
        if (!risposta) {
            std::cerr << "servizio: busta inattesa dall'applicazione, la butto\n";
            continue;
        }
        if (o.ritardo.count() > 0) co_await pausa(o.ritardo);
        if (o.prima_vuota && !co_await manda(pipe, Busta{})) co_return;
        if (o.prima_altro_tipo) {
            Busta altro;
            if (risposta->has_esito_scollega()) altro.mutable_esito_modo()->set_ok(true);
            else altro.mutable_esito_scollega()->set_ok(true);
            if (!co_await manda(pipe, altro)) co_return;
        }
        if (!co_await manda(pipe, *risposta)) co_return;
    }
}

// Another client holding the only connection for a while, as a window waiting for a long request.
asio::awaitable<void> tieni_occupata(ipc_win::Pipe pipe, std::chrono::milliseconds durata) {
    co_await pausa(durata);
    { auto lasciata = std::move(pipe); }
}

asio::awaitable<void> principale(Opzioni o) {
    const auto ex = co_await asio::this_coro::executor;
    // The service's pipe: SYSTEM and interactive users. Started as another user (tests of a
    // squatter), that user owns it instead.
    auto accesso = piattaforma::sicurezza::permessi_da_sddl(ipc_win::AccessoPipe::utenti_interattivi().sddl());
    if (!accesso) esci("accesso: " + accesso.error().testo());
    if (::geteuid() != 0) accesso->proprietario = ::geteuid();

    bool prima = true;
    for (;;) {
        auto istanza = piattaforma::pipe_nominata::Istanza::crea(ex, o.pipe, *accesso, prima);
        if (!istanza) esci("istanza: " + istanza.error().testo());
        if (prima) {
            prima = false;
            if (o.occupata.count() > 0) {
                auto mia = piattaforma::pipe_nominata::apri(ex, o.pipe);
                if (!mia) esci("occupata: " + mia.error().testo());
                asio::co_spawn(ex, tieni_occupata(std::move(*mia), o.occupata), asio::detached);
            }
            std::cout << "pronto" << std::endl;
        }
        auto client = co_await istanza->attendi_client();
        // One client at a time: no instance listens while this one is served.
        { auto chiusa = std::move(*istanza); }
        if (!client) continue;
        co_await servi(o, std::move(*client));
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto opzioni = leggi_opzioni(argc, argv);
    asio::io_context io;
    asio::co_spawn(io, principale(std::move(opzioni)), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}
