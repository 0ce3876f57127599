/*
 * Runs one update round and returns its outcome: off, nothing to do, a failure, or a package ready
 * to install. giro walks numbered steps in order: policy, a still-watched install, fetching and
 * verifying the manifest, pruning and the decision, failure and retry counters, the package's
 * address, folder protection, the download and its Authenticode check. The first step that stops
 * ends the round. Most exits after the manifest arrives save the state through salva_stato, which
 * merges with the disk copy under the folder's lock. descrivi_esito turns the outcome into one log
 * line.
 */
#include <tolva_agent/aggiornamenti/giro.hpp>

#include <limits>

#include <fmt/format.h>

#include <aggiornamenti_core/authenticode.hpp>
#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <aggiornamenti_core/tempo.hpp>
#include <comune/registro.hpp>
#include <tolva_agent/aggiornamenti/decisione.hpp>
#include <tolva_agent/aggiornamenti/progresso.hpp>
#include <tolva_agent/aggiornamenti/scarico.hpp>

namespace tolva_agent::aggiornamenti {

namespace fs = std::filesystem;
namespace ac = aggiornamenti_core;
namespace reg = comune::registro;

namespace {

using Json = nlohmann::json;

std::uint64_t ms_saturati(std::uint64_t s) {
    // Seconds to milliseconds, saturating: any input above max/1000 becomes the largest u64
    // instead of wrapping.
    return s > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : s * 1000;
}

// The body, at most the cap; a read error is the error.
comune::Risultato<std::string> leggi_corpo(cloud_link::http::CorpoFlusso& corpo, std::size_t tetto) {
    // Each read asks only for the room left under tetto, so the result never exceeds it, and a
    // longer body is cut at the cap without an error. Example: with tetto 100000, the first read
    // takes up to 65536 bytes and the next at most 34464. A zero-byte read ends the body.
    std::string testo;
    std::vector<std::byte> buffer(65'536);
    while (testo.size() < tetto) {
        const std::size_t quanto = std::min(buffer.size(), tetto - testo.size());
        auto n = corpo.leggi(std::span(buffer.data(), quanto));
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        testo.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    return testo;
}

std::string messaggio_json(std::string_view testo) {
    // Parses again, with exceptions, only to obtain the parser's message; returns empty if the
    // text does parse.
    try {
        (void)Json::parse(testo);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace

std::string descrivi_esito(const EsitoGiro& esito) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            // Any alternative other than Spento, Niente and Pronto falls to the last branch and
            // prints as guasto.
            if constexpr (std::is_same_v<T, EsitoGiro::Spento>) return "spento: " + e.testo;
            else if constexpr (std::is_same_v<T, EsitoGiro::Niente>) return "niente: " + e.testo;
            else if constexpr (std::is_same_v<T, EsitoGiro::Pronto>) return fmt::format("pronto: {} da installare", e.pacchetto.a);
            else return "guasto: " + e.testo;
        },
        esito.caso);
}

void salva_stato(const fs::path& dati, ac::Stato& stato, const std::vector<std::string>& potate) {
    // Read, merge and write under the update folder's lock: the watchdog writes the same file.
    const auto r = ac::aggiorna_stato(dati, [&](ac::Stato& disco) {
        // unisci_da_disco reconciles this round's state with the disk copy, given the pruned
        // versions, and the result replaces the disk copy. A failed write is only logged, and the
        // caller is not told.
        ac::unisci_da_disco(stato, disco, potate);
        disco = stato;
    });
    if (!r)
        reg::warn(TARGET, fmt::format("aggiornamenti: stato.json non si scrive ({})", r.error().testo()));
}

EsitoGiro giro(const ClientAggiornamenti& client, cloud_link::http::LettoreHttp& http) {
    using E = EsitoGiro;
    const fs::path& dati = client.cartella_dati;
    // 1-3. Off.
    if (!client.abilitati) return {E::Spento{"`[aggiornamenti] abilitati = false` nella policy"}};
    // Without release keys no manifest could verify, so the round is off rather than failing.
    if (client.chiavi.empty()) return {E::Spento{"chiave dei rilasci non incorporata: questo binario non puo' verificare nessun manifest"}};
    const auto indirizzo = url_manifest(client);
    if (!indirizzo) return {E::Spento{"nessun `[cloud] api` e nessun `[aggiornamenti] url`: non so dove guardare"}};

    // 4. An install still being watched. A record that does not read may name one: nothing new starts.
    const auto pendente = ac::leggi_pendente(dati);
    // An unreadable pending record stops the round as a failure, since it might describe an
    // install still being watched.
    if (const auto& errore = pendente.errore())
        return {E::Guasto{fmt::format("pendente.json non si legge ({}): non so se un'installazione e' ancora sotto sorveglianza, e non ne comincio un'altra",
                                      errore->testo())}};
    if (pendente) {
        const std::uint64_t adesso = ac::ora_s();
        // A start time in the future counts as age 0, which keeps the watch window open.
        const std::uint64_t eta = adesso > pendente->avviato_alle ? adesso - pendente->avviato_alle : 0;
        if (eta < FINESTRA_SORVEGLIANZA_S) {
            // Within the window, a running version equal to the pending target means the install
            // is being observed; otherwise it is still in progress. Either way nothing new starts.
            if (pendente->a == client.versione)
                return {E::Niente{fmt::format("in_osservazione: la {} e' installata da {} s e la sorveglianza ha ancora da guardare: non comincio un altro aggiornamento",
                                              pendente->a, eta)}};
            return {E::Niente{fmt::format("in_corso: l'installazione della {} e' cominciata {} s fa e la sorveglianza ha ancora da guardare: non ne comincio un'altra",
                                          pendente->a, eta)}};
        }
        // A record older than the window is left in place and the round continues.
        reg::warn(TARGET, fmt::format("aggiornamenti: pendente.json della {} e' di {} s fa, oltre i {} della finestra di sorveglianza: e' un avanzo, tiro dritto",
                                      pendente->a, eta, FINESTRA_SORVEGLIANZA_S));
    }

    // 5-8. The manifest.
    imposta_fase(FaseAggiornamento::Controllo, "", "");
    // A stato.json that does not read counts as the defaults, as it always did: the save sets it aside.
    ac::Stato stato = ac::leggi_stato(dati).value_or(ac::Stato{});
    std::vector<std::string> potate;
    auto risposta = http.get_con_scadenza(*indirizzo, std::chrono::seconds(30));
    if (!risposta) return {E::Guasto{fmt::format("il manifest non si prende da {}: {}", *indirizzo, risposta.error().testo())}};
    // A body longer than TETTO_MANIFEST is read only up to the cap.
    auto corpo = leggi_corpo(*risposta->corpo, TETTO_MANIFEST);
    if (!corpo) return {E::Guasto{fmt::format("il manifest non si legge: {}", corpo.error().testo())}};
    std::string token;
    if (risposta->stato == 200) {
        // Parsing without exceptions yields a discarded value on bad input; messaggio_json then
        // parses again to explain why.
        const Json j = Json::parse(*corpo, nullptr, false);
        if (j.is_discarded()) return {E::Guasto{fmt::format("la risposta di {} non e' JSON: {}", *indirizzo, messaggio_json(*corpo))}};
        const auto it = j.is_object() ? j.find("manifest") : j.end();
        if (!j.is_object() || it == j.end() || !it->is_string())
            return {E::Guasto{fmt::format("la risposta di {} non ha il campo `manifest`", *indirizzo)}};
        token = it->get<std::string>();
    } else if (risposta->stato == 404) {
        const Json j = Json::parse(*corpo, nullptr, false);
        std::string codice = "nessuno";
        if (!j.is_discarded() && j.is_object())
            if (const auto it = j.find("code"); it != j.end() && it->is_string()) codice = it->get<std::string>();
        // Only a 404 carrying code nessun_rilascio means the channel is empty. In that case every
        // recorded version is pruned against no offer and the state is saved. Any other 404 is a
        // failure.
        if (codice == "nessun_rilascio") {
            potate = pota(dati, stato, client.versione, std::nullopt);
            salva_stato(dati, stato, potate);
            return {E::Niente{fmt::format("il canale {} non ha rilasci", policy::testo(client.canale))}};
        }
        return {E::Guasto{fmt::format("{} ha risposto 404 senza `code: \"nessun_rilascio\"` (codice: {}): l'url dei rilasci non e' quello giusto, o in mezzo c'e' qualcosa che risponde per l'api",
                                      *indirizzo, codice)}};
    } else {
        return {E::Guasto{fmt::format("{} ha risposto {}", *indirizzo, risposta->stato)}};
    }

    // 9. Verification.
    auto verificato = verifica_manifest(token, client.chiavi, policy::testo(client.canale), ac::ora_s());
    if (!verificato) return {E::Guasto{fmt::format("manifest non valido ({}): {}", verificato.error().codice(), verificato.error().testo())}};
    const Manifest& m = *verificato;

    // 10-11. Pruning and decision.
    potate = pota(dati, stato, client.versione, m.version);
    if (auto rifiuto = decidi(m, client.versione, client.windows, client.chiave_rollout, ac::ultimo_visto(stato))) {
        // Storing the refused manifest's version and iat makes the next round with the same
        // signature stop at gia_visto in decidi. A re-signed manifest carries a new iat and is
        // judged again.
        stato.visto_versione = m.version;
        stato.visto_iat = m.iat;
        salva_stato(dati, stato, potate);
        return {E::Niente{rifiuto->testo()}};
    }

    // 12. A version that the watchdog saw fail, since this signature.
    if (const auto fallita = ac::fallita_per(stato, m.version, m.iat)) {
        salva_stato(dati, stato, potate);
        return {E::Niente{fmt::format("fallita: la {} era stata installata e non e' partita ({}: {}): non la riprovo finche' il manifest non viene rifirmato (`rollout --percentuale 100`)",
                                      m.version, ac::ora_iso(ms_saturati(fallita->quando)), fallita->motivo)}};
    }

    // 13. Counters of this signature.
    if (const auto it = stato.tentativi_iat.find(m.version); it == stato.tentativi_iat.end() || it->second != m.iat) {
        stato.tentativi.erase(m.version);
        stato.transitori.erase(m.version);
        stato.tentativi_iat[m.version] = m.iat;
    }
    // operator[] inserts a zero entry when the version has none, which is why zero entries are
    // erased below.
    if (const auto n = stato.tentativi[m.version]; n >= LIMITE_PACCHETTO) {
        salva_stato(dati, stato, potate);
        return {E::Niente{fmt::format("la {} ha gia' fallito {} volte per un guaio del pacchetto: non riprovo finche' non cambia il manifest", m.version, n)}};
    }
    if (const auto n = stato.transitori[m.version]; n >= LIMITE_PASSEGGERI) {
        salva_stato(dati, stato, potate);
        return {E::Niente{fmt::format("la {} ha avuto {} guai passeggeri di fila (rete o server): non riprovo finche' non cambia il manifest", m.version, n)}};
    }
    // Counters that never fired stay out of the file.
    if (stato.tentativi[m.version] == 0) stato.tentativi.erase(m.version);
    if (stato.transitori[m.version] == 0) stato.transitori.erase(m.version);

    // 14. The package's address.
    const VoceFile& voce = m.files.front();
    // Plain http is accepted only when the API address is http as well; otherwise the package must
    // come over https.
    if (!voce.url.starts_with("https://") && !(voce.url.starts_with("http://") && client.api.starts_with("http://")))
        return {E::Guasto{fmt::format("l'URL del pacchetto ({}) non e' https, e l'api di questo PC non e' in chiaro", accorcia(voce.url, 120))}};

    // 15. Folders.
    if (client.protettore) {
        // Folder protection is a second defense, so its failure is logged and the round goes on.
        if (auto r = client.protettore->chiudi(dati))
            reg::debug(TARGET, fmt::format("aggiornamenti: cartelle chiuse ({})", *r));
        else
            reg::warn(TARGET, fmt::format("aggiornamenti: la DACL della cartella degli aggiornamenti non si applica ({}): l'MSI le ha comunque dichiarate protette, ma questa era la seconda difesa",
                                          r.error().testo()));
    }

    // 16-17. The package, unless it is already there.
    const fs::path destinazione = ac::cartella_scaricati(dati) / (m.version + ".msi");
    // A file already at the destination whose hash matches the manifest is reused; a missing or
    // different file is downloaded to the same path.
    const auto gia = scarico::impronta_file(destinazione);
    if (!gia || *gia != voce.sha256) {
        segna_scarico(m.version, 0, voce.size);
        if (auto guaio = scarico::scarica(http, voce, destinazione, [&](std::uint64_t f, std::uint64_t t) { segna_scarico(m.version, f, t); })) {
            const bool pacchetto = guaio->del_pacchetto();
            // A package fault and a transient fault each raise their own counter. The counter is
            // saved before returning, so step 13 stops the version once LIMITE_PACCHETTO or
            // LIMITE_PASSEGGERI is reached. Only transient faults are logged here; package faults
            // reach the caller in the returned text.
            const std::uint32_t n = ++(pacchetto ? stato.tentativi : stato.transitori)[m.version];
            salva_stato(dati, stato, potate);
            std::string testo = fmt::format("scaricamento della {} non riuscito ({}: {}), guaio {}, tentativo {} di {}", m.version, guaio->nome(),
                                            guaio->testo(), pacchetto ? "del pacchetto" : "passeggero", n,
                                            pacchetto ? LIMITE_PACCHETTO : LIMITE_PASSEGGERI);
            if (!pacchetto) reg::warn(TARGET, "aggiornamenti: " + testo);
            return {E::Guasto{std::move(testo)}};
        }
    }

    // 18. Authenticode.
    imposta_fase(FaseAggiornamento::Verifica, m.version, "");
    const auto verdetto = ac::authenticode::verifica_file(destinazione);
    // confronta_firmatario gives nothing when the signer matches the expected one, and otherwise
    // the reason for the mismatch.
    if (const auto rifiuto = ac::authenticode::confronta_firmatario(verdetto, client.firmatario_atteso); !rifiuto) {
        reg::info(TARGET, fmt::format("aggiornamenti: la {} e' firmata da noi ({}, atteso \"{}\")", m.version, verdetto.testo, client.firmatario_atteso));
    } else if (client.richiedi_authenticode) {
        // When Authenticode is required, a mismatch counts as a package fault and the file is
        // deleted, so a later round downloads it again.
        ++stato.tentativi[m.version];
        salva_stato(dati, stato, potate);
        std::error_code ec;
        fs::remove(destinazione, ec);
        return {E::Guasto{fmt::format("Authenticode della {}: {}", m.version, *rifiuto)}};
    } else {
        // When it is not required, the mismatch is only logged and the round proceeds on the
        // manifest's signature and hash.
        reg::warn(TARGET, fmt::format("aggiornamenti: la {} non passa la verifica Authenticode ({}), ma `richiedi_authenticode = false`: vado avanti, perche' firma e impronta del manifest sono gia' state verificate. Con `richiedi_authenticode = true` si fermerebbe qui",
                                      m.version, *rifiuto));
    }

    // 19.
    salva_stato(dati, stato, potate);
    return {E::Pronto{DaInstallare{client.versione, m.version, destinazione, voce.sha256, client.firmatario_atteso, client.richiedi_authenticode}}};
}

}  // namespace tolva_agent::aggiornamenti
