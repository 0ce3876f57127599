/*
 * Implements the one-shot commands that run instead of the service: writing the telemetry
 * configuration, enrolling this PC with a given token, and printing the update status. It also
 * provides a helper that finds the executable's folder. imposta_telemetria and arruola first send
 * info-level logs to stderr, then get the bearer through leggi_token. leggi_token takes exactly
 * one of --token or --token-da-file, removes the file after reading it, and rejects blank tokens.
 */
#include <tolva_agent/avvio/comandi_una_volta.hpp>

#include <cstdio>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include <agent_telemetria/configurazione.hpp>
#include <comune/errore_os.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/ambiente.hpp>
#include <tolva_agent/aggiornamenti/manutenzione.hpp>
#include <tolva_agent/arruolamento/arruolamento.hpp>
#include <tolva_agent/policy/percorsi.hpp>
#include <tolva_agent/policy/policy.hpp>
#include <tolva_agent/policy/protezione.hpp>

namespace tolva_agent::main {

namespace registro = comune::registro;
namespace fs = std::filesystem;
using comune::fallisce;

namespace {

constexpr std::string_view TARGET = "tolva_agent";

}  // namespace

void registro_su_stderr() {
    // Writes text lines with the target and the colours chosen by colori_su_stderr, filtered at
    // info level.
    std::vector<std::shared_ptr<registro::Strato>> strati{std::make_shared<registro::StratoTesto>(
        std::make_shared<registro::UscitaStderr>(),
        registro::FormatoRiga{.target = true, .colori = registro::colori_su_stderr()})};
    registro::installa(registro::filtro_per("info"), std::move(strati));
}

comune::Risultato<std::string> leggi_token(const std::optional<std::string>& token,
                                           const std::optional<fs::path>& token_da_file) {
    // Giving both sources or neither is an error; neither source takes precedence.
    if (token && token_da_file)
        return fallisce("--token e --token-da-file insieme: non so quale dei due vuoi, e indovinare su un bearer non è il caso");
    if (!token && !token_da_file) return fallisce("serve --token-da-file <file> (consigliato) oppure --token <token>");
    std::string letto;
    if (token) {
        letto = *token;
    } else {
        auto byte = policy::leggi_byte(*token_da_file);
        // Bytes that are not valid UTF-8 take the same error path as a failed read, with the file
        // name added as context.
        if (byte && !comune::utf8::valido(*byte)) byte = fallisce("il file non è testo UTF-8 valido");
        if (!byte)
            return std::unexpected(
                std::move(byte.error()).contesto(fmt::format("leggo il token da {}", token_da_file->string())));
        letto = std::move(*byte);
        // Gone before anything looks at it: the bearer must not stay on disk.
        std::error_code ec;
        // The removal happens before the blank check, so a blank file is removed too; a failed
        // removal only logs a warning.
        fs::remove(*token_da_file, ec);
        if (ec)
            registro::warn(TARGET,
                           fmt::format("servizio: il file del token {} non si è cancellato ({}): toglilo a mano, dentro c'è un bearer",
                                       token_da_file->string(), comune::errore_da_errno(ec.value()).testo()));
    }
    const std::string_view pulito = comune::utf8::taglia_spazi(letto);
    // Surrounding spaces are trimmed, and if nothing is left the command fails.
    if (pulito.empty())
        return fallisce(
            "il token è vuoto: con --imposta-telemetria scriverebbe un telemetria.toml che il backend rifiuta con 401 a "
            "ogni giro, per sempre; con --arruola può solo prendersi un 401 e bruciarsi");
    return std::string(pulito);
}

comune::Risultato<void> imposta_telemetria(const Args& a, const fs::path& dati) {
    registro_su_stderr();
    // --endpoint is required and is trimmed, and these checks run before the token is read.
    if (!a.endpoint) return fallisce("--imposta-telemetria vuole anche --endpoint <url>");
    const std::string endpoint(comune::utf8::taglia_spazi(*a.endpoint));
    if (endpoint.empty()) return fallisce("--endpoint è vuoto: telemetria.toml non si scrive");
    auto token = leggi_token(a.token, a.token_da_file);
    if (!token) return std::unexpected(std::move(token.error()));

    // The folder is created and locked before telemetria.toml, which holds the token, is written.
    // If locking fails, nothing is written.
    std::error_code ec;
    fs::create_directories(dati, ec);
    if (ec) return std::unexpected(comune::errore_da_errno(ec.value()).contesto(fmt::format("creo {}", dati.string())));
    auto dacl = protezione::proteggi_telemetria(dati);
    if (!dacl) return std::unexpected(std::move(dacl.error()).contesto("DACL della cartella della telemetria"));
    auto scritto = protezione::scrivi_telemetria_toml(dati, endpoint, *token);
    if (!scritto) return std::unexpected(std::move(scritto.error()).contesto("scrivo telemetria.toml protetto"));
    registro::info(TARGET, fmt::format("servizio: DACL riletta dall'oggetto: {}", *dacl));

    // device_id is read after writing, for the final log line; a failure here is returned even
    // though the file is already written.
    auto id = agent_telemetria::device_id(dati);
    if (!id) return std::unexpected(std::move(id.error()));
    registro::info(TARGET, fmt::format("servizio: telemetria impostata su {} (deviceId {}); cartella e telemetria.toml "
                                       "chiusi a SYSTEM e amministratori",
                                       endpoint, *id));
    return {};
}

comune::Risultato<void> arruola(const Args& a, const fs::path& dati) {
    registro_su_stderr();
    auto token = leggi_token(a.token, a.token_da_file);
    if (!token) return std::unexpected(std::move(token.error()));

    auto p = policy::leggi_policy(percorsi::policy(dati));
    // An unreadable policy falls back to Policy::prudente, and the message is written straight to
    // stderr.
    if (!p) {
        std::fputs(fmt::format("tolva-agent: policy.toml non si legge ({}): uso i difetti\n", p.error().testo()).c_str(),
                   stderr);
        p = policy::Policy::prudente();
    }
    // Without [cloud] api there is no target to enrol with, so the command fails before any
    // network work.
    if (p->cloud_api.empty())
        return fallisce("policy.toml non ha `[cloud] api`: questo PC non sa a quale cloud presentarsi");

    std::optional<std::string> nome;
    // A blank --nome counts as none. An over-long one fails the command, whereas the registry path
    // only drops the name with a warning.
    if (a.nome) {
        const std::string_view pulito = comune::utf8::taglia_spazi(*a.nome);
        if (!pulito.empty()) {
            const std::size_t unita = comune::utf8::lunghezza_utf16(pulito);
            if (unita > arruolamento::LUNGHEZZA_MASSIMA_NOME)
                return fallisce(fmt::format("--nome è lungo {}: il massimo che l'api accetta è {}. Con un nome più lungo "
                                            "la richiesta viene rifiutata tutta e questo PC non si arruola",
                                            unita, arruolamento::LUNGHEZZA_MASSIMA_NOME));
            nome = std::string(pulito);
        }
    }

    // prepara_con_token gives the short limits: 4 s as massima and 3 tentativi.
    auto preparato = arruolamento::prepara_con_token({std::move(*token), std::move(nome)});
    if (!preparato) return std::unexpected(std::move(preparato.error()));
    const auto esito = arruolamento::arruola(dati, p->cloud_api, (*preparato)->contesto);
    using namespace arruolamento::risultato;
    if (const auto* g = std::get_if<GiaArruolato>(&esito)) {
        std::fputs(fmt::format("tolva-agent: questo PC era già arruolato ({})\n", g->device_id).c_str(), stdout);
        return {};
    }
    if (const auto* r = std::get_if<Arruolato>(&esito)) {
        std::fputs(fmt::format("tolva-agent: PC arruolato ({}, chiave {})\n", r->device_id, r->custodia).c_str(), stdout);
        return {};
    }
    // NonRiuscito fails the command. SenzaToken and SenzaCloud are reported as unexpected, since a
    // token was given and cloud_api was checked above.
    if (const auto* n = std::get_if<NonRiuscito>(&esito))
        return fallisce(fmt::format("arruolamento non riuscito: {}. Le righe qui sopra dicono perché", n->motivo));
    return fallisce(fmt::format("stato inatteso: {}", std::holds_alternative<SenzaToken>(esito) ? "SenzaToken" : "SenzaCloud"));
}

std::string stampa_stato_aggiornamenti(const fs::path& dati) {
    auto p = policy::leggi_policy(percorsi::policy(dati));
    // With an unreadable policy, the status is still printed using Policy::prudente, after a line
    // saying so.
    if (p) return aggiornamenti::stampa_stato(dati, *p);
    return fmt::format("policy.toml non si legge ({}): quello che segue vale con i difetti\n", p.error().testo()) +
           aggiornamenti::stampa_stato(dati, policy::Policy::prudente());
}

fs::path cartella_eseguibile() {
    const auto eseguibile = piattaforma::ambiente::percorso_eseguibile();
    // Falls back to "." when the executable path is unknown or has no parent.
    if (!eseguibile || !eseguibile->has_parent_path()) return ".";
    auto cartella = eseguibile->parent_path();
    if (cartella.empty()) return ".";
    return cartella;
}

}  // namespace tolva_agent::main
