// Whole update rounds against the HTTPS release double.
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <tolva_agent/aggiornamenti/giro.hpp>
#include <tolva_agent/aggiornamenti/progresso.hpp>

#include "aggiornamenti_prova.hpp"

namespace {

using namespace tolva_agent::aggiornamenti;
namespace ac = aggiornamenti_core;
namespace fs = std::filesystem;

// Fixture for whole rounds. http and c are both built from doppio, which is declared first so that
// it exists when they are initialised. c points the client at the double's address.
class Giro : public prova_agg::Macchina {
protected:
    rilasci::RilasciFinti doppio;
    std::shared_ptr<cloud_link::http::ClientHttp> http = prova_agg::http_per(doppio);
    const std::string pacchetto = "un pacchetto che non e' un MSI";
    ClientAggiornamenti c = client(doppio.indirizzo());

    // The channel offers `versione`, its package served at /pacchetti/<versione>.msi.
    void offri(const std::string& versione, std::uint64_t iat, std::string url = {}) {
        // Without an explicit URL, the package is served by the double itself.
        if (url.empty()) url = doppio.indirizzo() + "/pacchetti/" + versione + ".msi";
        // The manifest promises the sha256 and size of pacchetto. A body served with a different
        // length therefore fails the download.
        const auto carico = rilasci::carico_manifest(versione, "stabile", iat, url, rilasci::sha256_esadecimale(pacchetto), pacchetto.size());
        // Each call replaces the channel's response, so a later offri supersedes the earlier one.
        // Calling it again with a new iat stands for a re-signed manifest.
        doppio.metti("/rilasci/stabile", rilasci::Risposta::di(200, rilasci::risposta_manifest(chiave.token(carico))));
        doppio.metti("/pacchetti/" + versione + ".msi", rilasci::Risposta::di(200, pacchetto));
    }
    std::string testo() { return descrivi_esito(giro(c, *http)); }
};

TEST_F(Giro, SpentoPerPolicyChiaviOIndirizzo) {
    ClientAggiornamenti spento = c;
    spento.abilitati = false;
    spento.chiavi.clear();
    // The disabled causes are checked in order: a policy switched off is reported even though the
    // keys are also empty.
    EXPECT_EQ(descrivi_esito(giro(spento, *http)), "spento: `[aggiornamenti] abilitati = false` nella policy");
    spento.abilitati = true;
    EXPECT_EQ(descrivi_esito(giro(spento, *http)),
              "spento: chiave dei rilasci non incorporata: questo binario non puo' verificare nessun manifest");
    spento = c;
    spento.api.clear();
    EXPECT_EQ(descrivi_esito(giro(spento, *http)), "spento: nessun `[cloud] api` e nessun `[aggiornamenti] url`: non so dove guardare");
    // None of the disabled rounds sends a request to the double.
    EXPECT_TRUE(doppio.richieste().empty());
}

TEST_F(Giro, UnInstallazioneSorvegliataFermaIlGiro) {
    // The round reads the real clock: an edge case is written just after the clock's second turns,
    // so that the round reads it within that second, and is tried again (a few times, no more: a
    // round with a download may outlast the second on a slow machine) when the second turned
    // before the round was over. What the double was asked is counted for that attempt alone.
    struct Esito {
        std::string testo;
        bool chiesto = false;
    };
    // Writes pendente.json with a start time of t − fa, where t is read 2 ms after a second turns.
    // The attempt is repeated, up to five times, until adesso() still equals t when the round
    // ends, so the round sees exactly fa seconds elapsed. It returns the last attempt.
    const auto al_secondo = [&](std::string versione, std::uint64_t fa) {
        Esito e;
        for (int tentativo = 0; tentativo < 5; ++tentativo) {
            const auto ora = std::chrono::system_clock::now();
            std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(ora) + std::chrono::milliseconds(2));
            const auto t = adesso();
            EXPECT_TRUE(ac::scrivi_pendente(dati, {"1.0.46", versione, "x.msi", std::nullopt, t - fa, std::nullopt, std::nullopt}));
            const auto richieste = doppio.richieste().size();
            e = Esito{testo()};
            e.chiesto = doppio.richieste().size() > richieste;
            if (adesso() == t) break;
        }
        return e;
    };
    // 1799 s is inside the 1800 s watch window, so the round stops before asking the channel.
    auto esito = al_secondo("1.0.48", 1799);
    EXPECT_TRUE(esito.testo.starts_with("niente: in_corso: l'installazione della 1.0.48 e' cominciata 1799 s fa")) << esito.testo;
    EXPECT_FALSE(esito.chiesto);
    // A pending record for the running version 1.0.47 means the install is being observed rather
    // than in progress.
    esito = al_secondo("1.0.47", 10);
    EXPECT_TRUE(esito.testo.starts_with("niente: in_osservazione: la 1.0.47 e' installata da 10 s")) << esito.testo;
    EXPECT_FALSE(esito.chiesto);
    const auto richieste = doppio.richieste().size();
    // A start 500 s in the future is reported as 0 s ago, and the round still makes no request.
    ASSERT_TRUE(ac::scrivi_pendente(dati, {"1.0.46", "1.0.48", "x.msi", std::nullopt, adesso() + 500, std::nullopt, std::nullopt}));
    EXPECT_TRUE(testo().starts_with("niente: in_corso: l'installazione della 1.0.48 e' cominciata 0 s fa")) << "a future start counts as 0 s";
    EXPECT_EQ(doppio.richieste().size(), richieste);
    doppio.metti("/rilasci/stabile", rilasci::Risposta::di(404, R"({"code":"nessun_rilascio"})"));
    // At exactly 1800 s the window has passed: the record is logged and ignored, and the round
    // goes on to the channel, which answers "no releases".
    EXPECT_EQ(al_secondo("1.0.48", 1800).testo, "niente: il canale stabile non ha rilasci");
    EXPECT_TRUE(log->contiene("aggiornamenti: pendente.json della 1.0.48 e' di 1800 s fa, oltre i 1800 della finestra di sorveglianza"));
}

TEST_F(Giro, RisposteDelServerDeiRilasci) {
    const std::string url = doppio.indirizzo() + "/rilasci/stabile";
    ac::Stato s;
    // 1.0.46 is older than the running 1.0.47, and 1.0.49 is newer.
    s.tentativi["1.0.46"] = 1;
    s.tentativi["1.0.49"] = 2;
    ASSERT_TRUE(ac::scrivi_stato(dati, s));
    doppio.metti("/rilasci/stabile", rilasci::Risposta::di(404, R"({"code":"nessun_rilascio"})"));
    EXPECT_EQ(testo(), "niente: il canale stabile non ha rilasci");
    // With no offer, only the older entry is pruned from the saved state.
    EXPECT_EQ(ac::leggi_stato(dati)->tentativi, (std::map<std::string, std::uint32_t>{{"1.0.49", 2}})) << "newer versions stay without an offer";

    doppio.metti("/rilasci/stabile", rilasci::Risposta::di(404, "<html>"));
    EXPECT_EQ(testo(), "guasto: " + url +
                           " ha risposto 404 senza `code: \"nessun_rilascio\"` (codice: nessuno): l'url dei rilasci non e' quello giusto, o in mezzo c'e' qualcosa che risponde per l'api");
    // A 500 with a 5 MiB body is reported by its status alone.
    doppio.metti("/rilasci/stabile", rilasci::Risposta::di(500, std::string(5 << 20, 'x')));
    EXPECT_EQ(testo(), "guasto: " + url + " ha risposto 500");
    doppio.metti("/rilasci/stabile", rilasci::Risposta::di(200, R"({"altro":1})"));
    EXPECT_EQ(testo(), "guasto: la risposta di " + url + " non ha il campo `manifest`");
    // A body over 1 MiB is cut when read, so the JSON is left unterminated and is refused as not
    // JSON.
    doppio.metti("/rilasci/stabile", rilasci::Risposta::di(200, R"({"manifest":")" + std::string(2 << 20, 'x') + "\"}"));
    EXPECT_TRUE(testo().starts_with("guasto: la risposta di " + url + " non e' JSON: ")) << "only 1 MiB is read";
    doppio.metti("/rilasci/stabile", rilasci::Risposta::di(200, R"({"manifest":"a.b"})"));
    // The manifest field reaches verification, whose envelope error is passed through with its
    // code.
    EXPECT_EQ(testo(), "guasto: manifest non valido (busta_jwt): la busta del JWT non va bene: 2 parti invece di 3");
}

// The package is not a real MSI, so Authenticode fails. Without richiedi_authenticode that failure
// is only logged: the round still ends Pronto, and the phase stays at Verifica.
TEST_F(Giro, DalManifestAlPacchettoPronto) {
    offri("1.0.48", adesso());
    const EsitoGiro e = giro(c, *http);
    ASSERT_TRUE(std::holds_alternative<EsitoGiro::Pronto>(e.caso)) << descrivi_esito(e);
    const DaInstallare& d = std::get<EsitoGiro::Pronto>(e.caso).pacchetto;
    EXPECT_EQ(d.da, "1.0.47");
    EXPECT_EQ(d.a, "1.0.48");
    EXPECT_EQ(d.msi, ac::cartella_scaricati(dati) / "1.0.48.msi");
    EXPECT_EQ(prova_agg::leggi(d.msi), pacchetto);
    EXPECT_EQ(descrivi_esito(e), "pronto: 1.0.48 da installare");
    EXPECT_TRUE(log->contiene("aggiornamenti: la 1.0.48 non passa la verifica Authenticode ("));
    EXPECT_EQ(fotografia_avanzamento().fase, FaseAggiornamento::Verifica);

    // Already downloaded: straight to the check, never "scarico", no second request.
    const auto richieste = doppio.richieste().size();
    // Resets the progress phase so the next round's phases start from Fermo.
    imposta_fase(FaseAggiornamento::Fermo, "", "");
    EXPECT_EQ(testo(), "pronto: 1.0.48 da installare");
    // The package already on disk is reused, so the manifest is the only new request.
    EXPECT_EQ(doppio.richieste().size(), richieste + 1) << "only the manifest";

    // Authenticode required: the unsigned package counts as a package fault and goes.
    c.richiedi_authenticode = true;
    // With Authenticode required, the same failure deletes the package and counts one attempt for
    // 1.0.48.
    EXPECT_TRUE(testo().starts_with("guasto: Authenticode della 1.0.48: la firma non e' valida (")) << testo();
    EXPECT_FALSE(fs::exists(d.msi));
    EXPECT_EQ(ac::leggi_stato(dati)->tentativi.at("1.0.48"), 1u);
}

TEST_F(Giro, UnManifestRifiutatoDueVolte) {
    offri("1.0.47", adesso());
    // The first round refuses the offer of the running version, and records the manifest as seen.
    EXPECT_EQ(testo(), "niente: non_piu_recente: il canale offre la 1.0.47 e qui gira la 1.0.47");
    // The second round stops earlier, on the manifest it has already seen.
    EXPECT_EQ(testo(), "niente: gia_visto: il manifest della 1.0.47 e' quello di prima");
}

// The state already holds two package faults for this same iat. A body one byte longer than
// promised makes the third, reaching the limit of 3, and the next round refuses without
// downloading.
TEST_F(Giro, LimitiDeiGuaiDelPacchetto) {
    const std::uint64_t iat = adesso();
    offri("1.0.48", iat);
    doppio.metti("/pacchetti/1.0.48.msi", rilasci::Risposta::di(200, pacchetto + "!"));
    ac::Stato s;
    s.tentativi["1.0.48"] = 2;
    s.tentativi_iat["1.0.48"] = iat;
    ASSERT_TRUE(ac::scrivi_stato(dati, s));
    EXPECT_EQ(testo(), fmt::format("guasto: scaricamento della 1.0.48 non riuscito (lunghezza_diversa: il server dichiara {} byte e il manifest ne prometteva {}), guaio del pacchetto, tentativo 3 di 3",
                                   pacchetto.size() + 1, pacchetto.size()));
    EXPECT_EQ(testo(), "niente: la 1.0.48 ha gia' fallito 3 volte per un guaio del pacchetto: non riprovo finche' non cambia il manifest");
    // Signed again: the count starts over.
    offri("1.0.48", iat + 1);
    // A new iat resets the count. The original body is served again, so the download now succeeds.
    EXPECT_EQ(testo(), "pronto: 1.0.48 da installare");

    // Transient faults are logged and counted apart.
    offri("1.0.49", iat);
    doppio.metti("/pacchetti/1.0.49.msi", rilasci::Risposta::di(503, ""));
    // A 503 counts as transient, in its own counter with a limit of 20.
    EXPECT_EQ(testo(), "guasto: scaricamento della 1.0.49 non riuscito (stato_http: il server ha risposto 503 invece di 200), guaio passeggero, tentativo 1 di 20");
    EXPECT_TRUE(log->contiene("aggiornamenti: scaricamento della 1.0.49 non riuscito"));
    EXPECT_EQ(ac::leggi_stato(dati)->transitori.at("1.0.49"), 1u);
    // Offering 1.0.49 prunes 1.0.48, which is now below the offer.
    EXPECT_EQ(ac::leggi_stato(dati)->tentativi.count("1.0.48"), 0u) << "pruned: no longer offered";
}

TEST_F(Giro, UnaVersioneFallitaBloccaFinoAUnaFirmaPiuRecente) {
    const std::uint64_t iat = adesso();
    offri("1.0.48", iat);
    ac::Stato s;
    // A failure recorded with the manifest's own iat blocks the version.
    s.fallite["1.0.48"] = {iat, "non ha scritto avvio-ok"};
    ASSERT_TRUE(ac::scrivi_stato(dati, s));
    EXPECT_EQ(testo(), "niente: fallita: la 1.0.48 era stata installata e non e' partita (" + ac::ora_iso(iat * 1000) +
                           ": non ha scritto avvio-ok): non la riprovo finche' il manifest non viene rifirmato (`rollout --percentuale 100`)");
    // A failure dated one second before the manifest's iat no longer blocks: only a manifest
    // signed after the failure unlocks it.
    s.fallite["1.0.48"].quando = iat - 1;
    ASSERT_TRUE(ac::scrivi_stato(dati, s));
    EXPECT_EQ(testo(), "pronto: 1.0.48 da installare");
}

// A pending record that does not read may name an install still watched: the round stops there,
// before the manifest, and says why.
TEST_F(Giro, UnPendenteCheNonSiLeggeFermaIlGiro) {
    offri("1.0.48", adesso());
    const fs::path file = ac::file_pendente(dati);
    fs::create_directories(file.parent_path());
    // A FIFO in place of pendente.json makes the record unreadable without removing it.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const std::string esito = testo();
    EXPECT_TRUE(esito.starts_with("guasto: pendente.json non si legge (" + file.string() + " non è un file regolare): non so se un'installazione "
                                  "e' ancora sotto sorveglianza, e non ne comincio un'altra"))
        << esito;
    // The round stops before any request, and leaves the FIFO where it is.
    EXPECT_TRUE(doppio.richieste().empty());
    EXPECT_TRUE(fs::is_fifo(file));
    // Once it is gone, the round goes on.
    fs::remove(file);
    EXPECT_EQ(testo(), "pronto: 1.0.48 da installare");
}

// A pre-release is as much a version as a release: its failure survives the pruning and blocks it.
TEST_F(Giro, UnaPreReleaseFallitaRestaFallita) {
    const std::uint64_t iat = adesso();
    offri("1.0.48-beta.1", iat);
    ac::Stato s;
    s.fallite["1.0.48-beta.1"] = {iat, "non ha scritto avvio-ok"};
    s.transitori["1.0.48-beta.1"] = 4;
    s.tentativi_iat["1.0.48-beta.1"] = iat;
    ASSERT_TRUE(ac::scrivi_stato(dati, s));
    // Two rounds, so the second one reads the state the first one saved, and pruning has had a
    // chance to run.
    for (int giro = 0; giro < 2; ++giro)
        EXPECT_EQ(testo(), "niente: fallita: la 1.0.48-beta.1 era stata installata e non e' partita (" + ac::ora_iso(iat * 1000) +
                               ": non ha scritto avvio-ok): non la riprovo finche' il manifest non viene rifirmato (`rollout --percentuale 100`)");
    EXPECT_FALSE(log->contiene("aggiornamenti: potate dallo stato"));
    const ac::Stato dopo = ac::leggi_stato(dati).value();
    EXPECT_EQ(dopo.fallite.count("1.0.48-beta.1"), 1u);
    EXPECT_EQ(dopo.transitori.at("1.0.48-beta.1"), 4u) << "its counters are kept too";
    // No package is ever requested for the blocked pre-release.
    for (const auto& r : doppio.richieste()) EXPECT_EQ(r.find("/pacchetti/"), std::string::npos) << r;
    EXPECT_FALSE(fs::exists(ac::cartella_scaricati(dati) / "1.0.48-beta.1.msi"));
}

TEST_F(Giro, IlPacchettoVieneSoloDaHttps) {
    // The scheme check is case-sensitive, so an upper-case "HTTPS" is refused.
    offri("1.0.48", adesso(), "HTTPS://127.0.0.1/p.msi");
    EXPECT_EQ(testo(), "guasto: l'URL del pacchetto (HTTPS://127.0.0.1/p.msi) non e' https, e l'api di questo PC non e' in chiaro");
    // The new iat makes this a different manifest from the one just refused. Plain http is refused
    // too, because this PC's api is not plain http.
    offri("1.0.48", adesso() + 1, "http://127.0.0.1/p.msi");
    EXPECT_EQ(testo(), "guasto: l'URL del pacchetto (http://127.0.0.1/p.msi) non e' https, e l'api di questo PC non e' in chiaro");
}

}  // namespace
