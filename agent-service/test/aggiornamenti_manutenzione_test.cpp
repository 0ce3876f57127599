// The outcome reported once, the two markers, and the status report's sixteen line kinds.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <tolva_agent/aggiornamenti/manutenzione.hpp>
#include <tolva_agent/costruzione/costruzione.hpp>

#include "aggiornamenti_prova.hpp"

namespace {

using namespace tolva_agent::aggiornamenti;
namespace ac = aggiornamenti_core;
namespace fs = std::filesystem;
namespace policy = tolva_agent::policy;

// Fixture built on the shared test machine: a temporary data folder `dati`, and `log`, the memory
// layer installed at debug level, so `log->eventi()` holds everything the maintenance calls
// logged.
class Manutenzione : public prova_agg::Macchina {
protected:
    // Every `riporta_ultimo` call in one test gets the same string, which is how "said once for
    // each cause" can hold across calls. Each TEST_F gets a fresh fixture, so it starts empty in
    // every test.
    std::string detto;  // the service's memory across ticks
};

// With no ultimo.json nothing is logged. Once the record is written it is told once at Info and
// moved aside into the reported file, so a later call finds nothing to tell.
TEST_F(Manutenzione, LEsitoSiRaccontaUnaVolta) {
    riporta_ultimo(dati, detto);
    EXPECT_TRUE(log->eventi().empty());
    ASSERT_TRUE(ac::scrivi_ultimo(dati, {"riuscito", "1.0.46", "1.0.47", "2026-01-01T00:00:00.000Z", std::nullopt}));
    // A stale reported file does not block the report. It is overwritten: afterwards it parses as
    // the new record with esito "riuscito".
    prova_agg::scrivi(ac::file_ultimo_riportato(dati), "vecchio");
    riporta_ultimo(dati, detto);
    EXPECT_TRUE(log->contiene("servizio: aggiornamento riuscito dalla 1.0.46 alla 1.0.47 (2026-01-01T00:00:00.000Z)"));
    EXPECT_FALSE(fs::exists(ac::file_ultimo(dati)));
    EXPECT_EQ(ac::ultimo_da_testo(prova_agg::leggi(ac::file_ultimo_riportato(dati)))->esito, "riuscito");
    riporta_ultimo(dati, detto);
    // A single event after three calls: the first call logged nothing, and the third found
    // ultimo.json already moved aside.
    EXPECT_EQ(log->eventi().size(), 1u);

    // A failure with no reason (the fifth field is nullopt) is logged at Error, and its message
    // ends in ": senza motivo".
    ASSERT_TRUE(ac::scrivi_ultimo(dati, {"fallito_senza_ripristino", "1.0.46", "1.0.47", "q", std::nullopt}));
    riporta_ultimo(dati, detto);
    const auto e = log->eventi().back();
    EXPECT_EQ(e.livello, comune::registro::Livello::Error);
    EXPECT_EQ(e.messaggio, "servizio: aggiornamento fallito_senza_ripristino dalla 1.0.46 alla 1.0.47 (q): senza motivo");
}

// ultimo.json there and unreadable: read at every tick, said once for each cause, and kept; told
// as soon as it reads.
TEST_F(Manutenzione, UnEsitoCheNonSiLeggeSiDiceUnaVoltaEResta) {
    const fs::path file = ac::file_ultimo(dati);
    // Keeps only the warnings about ultimo.json not reading, so the counts below ignore the other
    // log lines.
    const auto avvisi = [&] {
        std::vector<std::string> v;
        for (const auto& e : log->eventi())
            if (e.messaggio.starts_with("servizio: ultimo.json non si legge (")) v.push_back(e.messaggio);
        return v;
    };
    fs::create_directories(file.parent_path());
    // A FIFO at ultimo.json's path exists but is not a regular file. It is never opened for
    // reading, so no tick blocks, and three ticks give a single warning.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    for (int tick = 0; tick < 3; ++tick) riporta_ultimo(dati, detto);
    ASSERT_EQ(avvisi().size(), 1u);
    EXPECT_NE(avvisi()[0].find(file.string() + " non è un file regolare"), std::string::npos) << avvisi()[0];
    EXPECT_EQ(log->eventi().back().livello, comune::registro::Livello::Warn);
    EXPECT_TRUE(fs::is_fifo(file)) << "left as it is";
    // Nothing is moved into the reported file while the record does not read.
    EXPECT_FALSE(fs::exists(ac::file_ultimo_riportato(dati)));

    // Another cause is said again.
    fs::remove(file);
    prova_agg::scrivi(file, "{}");
    // The file becomes a sparse 1 GiB file. That is a different cause from the FIFO, so it is
    // warned once more over two ticks, not once per tick.
    fs::resize_file(file, std::uintmax_t{1} << 30);
    for (int tick = 0; tick < 2; ++tick) riporta_ultimo(dati, detto);
    ASSERT_EQ(avvisi().size(), 2u);
    EXPECT_NE(avvisi()[1].find("è più grande di"), std::string::npos) << avvisi()[1];

    // Once it reads, the outcome is told; a later fault is said afresh.
    fs::remove(file);
    // A record that reads is told. This also clears the memory of the last fault, so the FIFO laid
    // down next is warned again as the third warning.
    ASSERT_TRUE(ac::scrivi_ultimo(dati, {"riuscito", "1.0.46", "1.0.47", "q", std::nullopt}));
    riporta_ultimo(dati, detto);
    EXPECT_TRUE(log->contiene("servizio: aggiornamento riuscito dalla 1.0.46 alla 1.0.47 (q)"));
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    riporta_ultimo(dati, detto);
    EXPECT_EQ(avvisi().size(), 3u);
}

// `consuma_adesso` is false with no marker. `chiedi_giro_adesso` creates the marker and returns
// its path. The marker is then consumed exactly once: true, then false.
TEST_F(Manutenzione, IMarcatori) {
    EXPECT_FALSE(consuma_adesso(dati));
    const auto m = chiedi_giro_adesso(dati);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, ac::file_adesso(dati));
    EXPECT_TRUE(consuma_adesso(dati));
    EXPECT_FALSE(consuma_adesso(dati));

    // The per-version start marker is written and logged. A second write for the same version
    // finds it there and logs nothing, which is why the event count taken next stays the same.
    scrivi_avvio_ok(dati, "1.0.47");
    EXPECT_TRUE(fs::exists(ac::file_avvio_ok(dati, "1.0.47")));
    EXPECT_TRUE(log->contiene("servizio: la versione 1.0.47 e' viva da 60 s, scrivo "));
    const auto righe = log->eventi().size();
    scrivi_avvio_ok(dati, "1.0.47");
    EXPECT_EQ(log->eventi().size(), righe) << "a second start logs nothing";

    // A data folder that is a file: the error names what could not be created.
    const fs::path finto = cartella.percorso() / "file";
    prova_agg::scrivi(finto, "x");
    const auto errore = chiedi_giro_adesso(finto);
    ASSERT_FALSE(errore);
    EXPECT_TRUE(errore.error().testo().starts_with("creo " + ac::cartella_aggiornamenti(finto).string() + ": "));
}

TEST_F(Manutenzione, IlRapportoConTutteLeRighe) {
    policy::Policy p;
    p.cloud_api = "https://api.esempio.it//";
    p.canale = policy::Canale::Beta;
    // The policy's signer is trimmed to "Firma Mia" and tagged "(policy)" in the report.
    p.firmatario = "  Firma Mia ";
    ac::Stato s;
    s.ultimo_giro = "2026-12-13T10:00:00.000Z";
    s.ultimo_esito = "niente: il canale beta non ha rilasci";
    // Package retries print as "(pacchetto)" and network retries as "(rete)". Both go on the
    // single "tentativi falliti" line, 1.0.48=2 before 1.0.49=5.
    s.tentativi["1.0.48"] = 2;
    s.transitori["1.0.49"] = 5;
    // 1'000'000'000 seconds after the epoch prints as 2001-09-09T01:46:40.000Z, both here and as
    // the pending record's start time.
    s.fallite["1.0.50"] = {1'000'000'000, "non ha scritto avvio-ok"};
    ASSERT_TRUE(ac::scrivi_stato(dati, s));
    ASSERT_TRUE(ac::scrivi_ultimo(dati, {"ripristinato", "1.0.46", "1.0.47", "adesso", "la 1.0.47 non parte"}));
    ASSERT_TRUE(ac::scrivi_pendente(dati, {"1.0.47", "1.0.48", "x", std::nullopt, 1'000'000'000, std::nullopt, std::nullopt}));
    // Only 1.0.46.msi and 1.0.47.msi show, in ascending order. notes.txt and OLD.MSI do not appear
    // in the cache line.
    for (const char* f : {"1.0.47.msi", "1.0.46.msi", "notes.txt", "OLD.MSI"}) prova_agg::scrivi(ac::cartella_cache(dati) / f, "x");

    // `{0}` is the version the binary was built as, and `{{ }}` are literal braces. The build
    // fingerprint shows the binary's own cloud address, not the policy's.
    const std::string atteso = fmt::format(
        "versione installata: {0}\n"
        "impronta di build: tolva-agent{{versione={0};chiavi-rilasci=;cloud=https://api.tolvadarevuv.it;firmatario={1}}}\n"
        "aggiornamenti: accesi\n"
        "canale: beta\n"
        "ogni: 6 ore\n"
        "Authenticode: non obbligatoria (basta la firma del manifest: laboratorio, o prodotto prima del certificato)\n"
        "firmatario atteso: Firma Mia (policy)\n"
        "manifest: https://api.esempio.it/rilasci/beta\n"
        "chiave dei rilasci: non incorporata: gli aggiornamenti non si fanno\n"
        "ultimo giro: 2026-12-13T10:00:00.000Z\n"
        "esito del giro: niente: il canale beta non ha rilasci\n"
        "ultimo aggiornamento: ripristinato dalla 1.0.46 alla 1.0.47 (adesso), la 1.0.47 non parte\n"
        "in corso: 1.0.47 -> 1.0.48, avviato alle 2001-09-09T01:46:40.000Z\n"
        "cache: 1.0.46, 1.0.47\n"
        "tentativi falliti: 1.0.48=2 (pacchetto), 1.0.49=5 (rete)\n"
        "versione che non e' partita: 1.0.50 (2001-09-09T01:46:40.000Z, non ha scritto avvio-ok): non si riprova finche' il manifest non viene rifirmato\n",
        tolva_agent::costruzione::versione(), tolva_agent::costruzione::firmatario());
    // An exact comparison, so the order and wording of all sixteen lines are fixed.
    EXPECT_EQ(stampa_stato(dati, p), atteso);

    // An empty machine: every fallback.
    fs::remove_all(dati);
    p = policy::Policy::prudente();
    p.cloud_api.clear();
    p.abilitati = false;
    p.richiedi_authenticode = true;
    const std::string vuoto = stampa_stato(dati, p);
    for (const char* riga : {"aggiornamenti: spenti dalla policy\n", "Authenticode: obbligatoria\n", "manifest: nessuno (manca [cloud] api)\n",
                             "ultimo giro: mai\n", "esito del giro: -\n", "ultimo aggiornamento: nessuno\n", "in corso: niente\n",
                             "cache: vuota\n", "versioni che non sono partite: nessuna\n"})
        EXPECT_NE(vuoto.find(riga), std::string::npos) << riga;
    // With no retries of either kind, the "tentativi falliti" line is left out entirely rather
    // than printed empty.
    EXPECT_EQ(vuoto.find("tentativi falliti"), std::string::npos);
    // Under the prudent policy, the expected signer comes from the binary and is tagged
    // "(binario)".
    EXPECT_NE(vuoto.find(fmt::format("firmatario atteso: {} (binario)\n", tolva_agent::costruzione::firmatario())), std::string::npos);
    // The outcome already reported still shows.
    ASSERT_TRUE(ac::scrivi_ultimo(dati, {"riuscito", "1.0.46", "1.0.47", "ieri", std::nullopt}));
    // After the outcome is moved into the reported file, the report still reads it from there.
    riporta_ultimo(dati, detto);
    EXPECT_NE(stampa_stato(dati, p).find("ultimo aggiornamento: riuscito dalla 1.0.46 alla 1.0.47 (ieri)\n"), std::string::npos);
}

}  // namespace
