// Watch rounds driven by substitutes for Windows and the process runner: what each verdict writes,
// deletes and logs.
#include <fstream>

#include <gtest/gtest.h>

#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <aggiornamenti_core/tempo.hpp>
#include <piattaforma/sicurezza.hpp>
#include <sorveglianza/esiti.hpp>
#include <sorveglianza/giro.hpp>

#include "pacchetti_prova.hpp"

namespace {

namespace fs = std::filesystem;
namespace ac = aggiornamenti_core;
using namespace sorveglia;

// Base clock for every round: esegui passes T0 plus its offset in seconds, and the same instant in
// milliseconds.
constexpr std::uint64_t T0 = 1'700'000'000;

// Peak resident memory of this process so far, in MiB.
long picco_mib() {
    // VmHWM is the kernel's high-water mark of resident memory in kB; stol skips the spaces after
    // the label and stops at " kB", and dividing by 1024 gives MiB. If the line is never found,
    // the result is 0.
    std::ifstream f("/proc/self/status");
    for (std::string riga; std::getline(f, riga);)
        if (riga.starts_with("VmHWM:")) return std::stol(riga.substr(6)) / 1024;
    return 0;
}

// Fixed answers for the installed version, the installer mutex and the service state, set per
// test. By default nothing is installed, the mutex is free and the service runs as PID 7; each
// start request is counted and always succeeds.
class AmbienteFinto : public Ambiente {
public:
    // Left empty, the round sees no installed product; SenzaPacchettoPrecedente relies on this
    // default.
    std::optional<std::string> installata;
    StatoMsi msi = StatoMsi::Libero;
    StatoServizio servizio = StatoServizio::in_esecuzione(7);
    int avvii = 0;
    VersioneInstallata versione_installata() override { return installata; }
    StatoMsi msi_occupato() override { return msi; }
    StatoServizio stato_servizio() override { return servizio; }
    comune::Risultato<void> avvia_servizio() override {
        ++avvii;
        return {};
    }
};

// Records every waited run and answers by file name alone: msiexec.exe gets the msiexec code and
// any other program gets the schtasks code. An empty code stands for a run that returned no exit
// status within its limit.
class EsecutoreFinto : public ac::comandi::Esecutore {
public:
    struct Chiamata {
        fs::path programma;
        ac::comandi::Argomenti argomenti;
        std::chrono::nanoseconds limite;
    };
    std::vector<Chiamata> chiamate;
    std::optional<std::int32_t> msiexec = 0;
    std::optional<std::int32_t> schtasks = 0;
    // Any detached start fails the test, but a value is still returned so the round can go on.
    comune::Risultato<std::uint32_t> avvia_staccato(const fs::path&, const ac::comandi::Argomenti&) override {
        ADD_FAILURE() << "the watchdog never starts a detached program";
        return 0u;
    }
    comune::Risultato<std::optional<std::int32_t>> esegui_e_aspetta(const fs::path& p, const ac::comandi::Argomenti& a,
                                                                    std::chrono::nanoseconds limite) override {
        chiamate.push_back({p, a, limite});
        return p.filename() == "msiexec.exe" ? msiexec : schtasks;
    }
    // Matches on the file name only, so the folder a program is run from does not matter here.
    int conta(const char* programma) const {
        return static_cast<int>(std::count_if(chiamate.begin(), chiamate.end(), [&](const auto& c) { return c.programma.filename() == programma; }));
    }
};

class Giro : public ::testing::Test {
protected:
    prova::RadiceProva radice;
    fs::path dati = radice.dati();
    AmbienteFinto ambiente;
    EsecutoreFinto esecutore;
    // The watchdog log goes to the same file that log() reads back, so tests check the lines the
    // round wrote.
    Registro registro{ac::file_registro_sorveglianza(dati), false, [] { return std::uint64_t{0}; }};
    fs::path cache = ac::cartella_cache(dati);

    // Update from 1.0.46 to 1.0.47 started at T0, with the new package in the download folder and
    // the old one expected in the cache. Neither vista_a_alle nor pid_visto is set yet.
    Pendente pendente() {
        Pendente p;
        p.da = "1.0.46";
        p.a = "1.0.47";
        p.msi = ac::cartella_scaricati(dati) / "1.0.47.msi";
        p.msi_precedente = cache / "1.0.46.msi";
        p.avviato_alle = T0;
        return p;
    }
    // The package content is fixed so InstallazioneMaiPartitaSiRiprova can check that the file
    // survived unchanged.
    void prepara(const Pendente& p) {
        ASSERT_TRUE(ac::scrivi_pendente(dati, p));
        prova::scrivi(p.msi, "pacchetto 1.0.47");
    }
    // A cache that only SYSTEM and Administrators could have filled.
    void cache_protetta() {
        // The rollback cases use this protection to accept a cached package that has no recorded
        // digest.
        fs::create_directories(cache);
        ASSERT_TRUE(piattaforma::sicurezza::applica_sddl(cache, SDDL_CARTELLA_PROTETTA));
    }
    // For example, esegui(301) runs the round at T0+301 s, which is 1'700'000'301'000 ms.
    EsitoSorveglianza esegui(std::uint64_t dopo) { return giro(dati, ambiente, esecutore, registro, T0 + dopo, (T0 + dopo) * 1000); }
    std::string log() const { return prova::leggi(ac::file_registro_sorveglianza(dati)); }
};

// With no pending record, the only process run is schtasks deleting the task, with a 30 s limit.
TEST_F(Giro, NientePendente) {
    const auto e = esegui(0);
    EXPECT_EQ(riga_finale(e), "giro finito: NientePendente, lavoro chiuso, attivita' pianificata tolta");
    EXPECT_NE(log().find("sorveglianza: Windows Installer: nessuna installazione in corso (mutex Global\\_MSIExecute)\n"), std::string::npos);
    EXPECT_NE(log().find("niente in sospeso: tolgo l'attivita' pianificata e finisco"), std::string::npos);
    ASSERT_EQ(esecutore.chiamate.size(), 1u);
    EXPECT_EQ(esecutore.chiamate[0].programma, radice.system32() / "schtasks.exe");
    EXPECT_EQ(esecutore.chiamate[0].argomenti, ac::comandi::argomenti_togli_attivita());
    EXPECT_EQ(esecutore.chiamate[0].limite, std::chrono::seconds(30));
}

// Both a refusing exit code and a missing one leave attivita_tolta false; the log prints them as
// Some(1) and None.
TEST_F(Giro, CancellazioneDellAttivitaRifiutata) {
    esecutore.schtasks = 1;
    EXPECT_FALSE(esegui(0).attivita_tolta);
    EXPECT_NE(log().find("schtasks /delete ha risposto Some(1) (l'attivita' finisce da sola)"), std::string::npos);
    esecutore.schtasks = std::nullopt;
    esegui(0);
    EXPECT_NE(log().find("schtasks /delete ha risposto None (l'attivita' finisce da sola)"), std::string::npos);
}

// A busy installer at 600 s, still inside the 900 s granted to msiexec, leaves the record byte for
// byte as it was and runs no process.
TEST_F(Giro, InstallazioneInCorsoNonToccaNiente) {
    prepara(pendente());
    ambiente.installata = "1.0.46";
    ambiente.msi = StatoMsi::Occupato;
    const std::string prima = prova::leggi(ac::file_pendente(dati));
    const auto e = esegui(600);
    EXPECT_FALSE(e.chiuso);
    EXPECT_EQ(riga_finale(e), "giro finito: Installazione { da_quanto_s: 600, installata: Some(\"1.0.46\") }, da riprendere al giro dopo");
    EXPECT_NE(log().find("la 1.0.47 non e' ancora installata (Windows Installer dice 1.0.46), 600 s dai 900 concessi a msiexec: aspetto"),
              std::string::npos);
    EXPECT_EQ(prova::leggi(ac::file_pendente(dati)), prima);
    EXPECT_TRUE(esecutore.chiamate.empty());
}

TEST_F(Giro, AttesaScrivePendenteSoloQuandoCambia) {
    prepara(pendente());
    ambiente.installata = "1.0.47";
    esegui(10);
    const auto p = ac::leggi_pendente(dati);
    ASSERT_TRUE(p);
    // The first round that sees 1.0.47 stamps when it saw it and which service PID was running.
    EXPECT_EQ(p->vista_a_alle, T0 + 10);
    EXPECT_EQ(p->pid_visto, 7u);
    EXPECT_NE(log().find("la 1.0.47 e' installata da 0 s dei 300 della finestra d'avvio (marcatore: ancora no, servizio: in esecuzione (PID 7))"),
              std::string::npos);
    // Same process id next round: the file is not written again (its compact form stays).
    prova::scrivi(ac::file_pendente(dati), ac::a_json(*p).dump());
    esegui(70);
    EXPECT_EQ(prova::leggi(ac::file_pendente(dati)), ac::a_json(*p).dump());
    // The service stopped meanwhile: the next round records that no process ran.
    ambiente.servizio = StatoServizio::fermo();
    // The elapsed time counts from vista_a_alle, not from the start: 130 − 10 = 120 s.
    const auto e = esegui(130);
    EXPECT_FALSE(ac::leggi_pendente(dati)->pid_visto);
    EXPECT_EQ(riga_finale(e), fmt::format("giro finito: Attesa {{ vista_a_alle: {}, da_quanto_s: 120, pid: None }}, da riprendere al giro dopo", T0 + 10));
}

TEST_F(Giro, NonAvvenutoRiavviaIlServizioFermoEChiude) {
    prepara(pendente());
    ambiente.installata = "1.0.46";
    ambiente.servizio = StatoServizio::fermo();
    // A 16-byte UTF-16LE log with BOM; its embedded newline comes back as a space, giving the tail
    // "err ore" in the reason.
    prova::scrivi(ac::registro_msiexec(dati, "1.0.47"), std::string("\xFF\xFE" "e\0r\0r\0\n\0o\0r\0e\0", 16));
    // At 60 s, still 1.0.46 is installed and no install is running: the stopped service is started
    // once, the outcome is non_avvenuto, and the failure, record and package are all settled.
    const auto e = esegui(60);
    EXPECT_EQ(ambiente.avvii, 1);
    EXPECT_NE(log().find("il servizio era fermo: l'ho riavviato"), std::string::npos);
    ASSERT_TRUE(e.ultimo);
    const std::string motivo =
        "msiexec e' tornato indietro da solo dopo 60 s: la 1.0.47 non e' partita (Windows Installer dice 1.0.46, e nessuna installazione e' "
        "piu' in corso). Coda del registro di msiexec: err ore";
    EXPECT_EQ(*e.ultimo, (ac::Ultimo{"non_avvenuto", "1.0.46", "1.0.47", ac::ora_iso((T0 + 60) * 1000), motivo}));
    EXPECT_EQ(ac::leggi_ultimo(dati), e.ultimo);
    EXPECT_EQ(ac::leggi_stato(dati)->fallite.at("1.0.47"), (ac::Fallita{T0 + 60, motivo}));
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    EXPECT_FALSE(fs::exists(pendente().msi)) << "the downloaded package goes";
    EXPECT_TRUE(e.attivita_tolta);

    // A service that is not registered is left alone.
    prepara(pendente());
    ambiente.servizio = StatoServizio::non_registrato();
    esegui(901);
    EXPECT_EQ(ambiente.avvii, 1);
    EXPECT_NE(log().find("il servizio non si tocca (e' non registrato): StartService avrebbe senso solo su un servizio registrato e fermo"),
              std::string::npos);
    EXPECT_NE(log().find("dopo 901 s la 1.0.47 non risulta installata (Windows Installer dice 1.0.46): msiexec non ha finito"), std::string::npos);
}

// The agent stopped after its record and before the installer: the update is cleared, not failed.
TEST_F(Giro, InstallazioneMaiPartitaSiRiprova) {
    prepara(pendente());
    ambiente.installata = "1.0.46";
    ambiente.servizio = StatoServizio::fermo();
    // The log of an earlier attempt, older than the record, is not this install's.
    const fs::path vecchio = ac::registro_msiexec(dati, "1.0.47");
    prova::scrivi(vecchio, "tentativo di prima");
    // The log is backdated ten years so it is older than the record, which makes the round treat
    // the install as never started.
    fs::last_write_time(vecchio, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10));
    ac::Stato s;
    // This counter must come back unchanged, since the test compares the whole state with s.
    s.transitori["1.0.47"] = 2;
    ASSERT_TRUE(ac::scrivi_stato(dati, s));

    const auto e = esegui(61);
    EXPECT_EQ(riga_finale(e), "giro finito: NonPartito { da_quanto_s: 61, installata: Some(\"1.0.46\"), avvia_servizio: true }, lavoro chiuso, "
                              "attivita' pianificata tolta");
    EXPECT_NE(log().find("l'installazione della 1.0.47 non e' mai partita: dopo 61 s non c'e' il registro di msiexec"), std::string::npos);
    EXPECT_NE(log().find("il servizio era fermo: l'ho riavviato"), std::string::npos);
    EXPECT_EQ(ambiente.avvii, 1);
    EXPECT_FALSE(e.ultimo);
    EXPECT_FALSE(fs::exists(ac::file_ultimo(dati)));
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    EXPECT_EQ(prova::leggi(pendente().msi), "pacchetto 1.0.47") << "the verified package stays for the next round";
    EXPECT_EQ(ac::leggi_stato(dati), s) << "no failure recorded, counters kept";
    EXPECT_EQ(esecutore.conta("schtasks.exe"), 1);
}

// The cache starts with 1.0.44, 1.0.45 and 1.0.46. After success it keeps only the new package and
// the one it replaced, so 1.0.44 and 1.0.45 and their digests go.
TEST_F(Giro, RiuscitoMetteInCachePotaEPulisce) {
    Pendente p = pendente();
    p.vista_a_alle = T0;
    p.pid_visto = 7;
    prepara(p);
    for (const char* v : {"1.0.44", "1.0.45", "1.0.46"}) prova::scrivi(cache / (std::string(v) + ".msi"), v);
    ac::Stato s;
    s.impronte = {{"1.0.44", "a"}, {"1.0.45", "b"}, {"1.0.46", "c"}};
    s.tentativi["1.0.47"] = 1;
    ASSERT_TRUE(ac::scrivi_stato(dati, s));
    // Only the marker of the version now installed survives the round.
    for (const char* v : {"1.0.45", "1.0.46", "1.0.47"}) prova::scrivi(ac::file_avvio_ok(dati, v), "x");
    ambiente.installata = "1.0.47";

    // 301 s after vista_a_alle is one second past the 300 s start window, with the 1.0.47 marker
    // present.
    const auto e = esegui(301);
    EXPECT_EQ(std::get_if<Riuscito>(&e.verdetto) != nullptr, true) << riga_finale(e);
    EXPECT_NE(log().find("aggiornamento riuscito, l'MSI della 1.0.47 e' in cache (tolte 1.0.45, 1.0.44)"), std::string::npos);
    EXPECT_TRUE(fs::exists(cache / "1.0.47.msi"));
    EXPECT_TRUE(fs::exists(cache / "1.0.46.msi"));
    EXPECT_FALSE(fs::exists(cache / "1.0.45.msi"));
    EXPECT_FALSE(fs::exists(p.msi));
    const ac::Stato dopo = ac::leggi_stato(dati).value();
    // The new digest is computed from the cached copy, while the kept 1.0.46 keeps its recorded
    // "c".
    EXPECT_EQ(dopo.impronte.at("1.0.47"), *impronta_file(cache / "1.0.47.msi"));
    EXPECT_EQ(dopo.impronte.size(), 2u);
    EXPECT_EQ(dopo.impronte.at("1.0.46"), "c");
    EXPECT_EQ(ac::leggi_ultimo(dati), (ac::Ultimo{"riuscito", "1.0.46", "1.0.47", ac::ora_iso((T0 + 301) * 1000), std::nullopt}));
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    EXPECT_TRUE(fs::exists(ac::file_avvio_ok(dati, "1.0.47")));
    EXPECT_FALSE(fs::exists(ac::file_avvio_ok(dati, "1.0.45")));
    EXPECT_FALSE(fs::exists(ac::file_avvio_ok(dati, "1.0.46")));
    EXPECT_EQ(riga_finale(e), "giro finito: Riuscito, lavoro chiuso, ultimo.json dice riuscito (1.0.46 -> 1.0.47), attivita' pianificata tolta");
}

TEST_F(Giro, RipristinoControllaIlPacchettoPrecedente) {
    struct Caso {
        const char* nome;
        bool file;                        // the previous package is there
        std::optional<std::string> annotata;  // its recorded digest; "giusta" = the real one
        bool protetta;
        bool reinstalla;
        std::string fine_motivo;
    };
    // Each row sets whether the previous package exists, its recorded digest and the cache
    // protection, then states whether msiexec reinstalls it and how the reason ends.
    const Caso casi[] = {
        {"impronta giusta", true, "giusta", false, true, "; rimessa la 1.0.46"},
        {"impronta diversa", true, std::string(64, '0'), true, false, "e ci aspettavamo " + std::string(64, '0') + ": non lo installo"},
        {"senza impronta, cartella protetta", true, std::nullopt, true, true, "; rimessa la 1.0.46"},
        {"senza impronta, cartella aperta", true, std::nullopt, false, false, "non e' protetta (D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)): non lo installo"},
        {"pacchetto sparito", false, std::string(64, '1'), true, false, "; e l'MSI della 1.0.46 non c'e' piu' in " + (cache / "1.0.46.msi").string()},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        // Wiping the updates folder and the call list gives each case a fresh start.
        fs::remove_all(ac::cartella_aggiornamenti(dati));
        esecutore.chiamate.clear();
        Pendente p = pendente();
        p.vista_a_alle = T0;
        p.pid_visto = 7;
        prepara(p);
        fs::create_directories(cache);
        // The mode is reset each time so an unprotected case never inherits the previous case's
        // SDDL.
        fs::permissions(cache, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        if (c.protetta) cache_protetta();
        if (c.file) prova::scrivi(cache / "1.0.46.msi", "pacchetto 1.0.46");
        ac::Stato s;
        // "giusta" is swapped for the real digest of the file just written; the row with no file
        // uses a fixed digest, so no file is read.
        if (c.annotata) s.impronte["1.0.46"] = *c.annotata == "giusta" ? *impronta_file(cache / "1.0.46.msi") : *c.annotata;
        ASSERT_TRUE(ac::scrivi_stato(dati, s));
        ambiente.installata = "1.0.47";

        const auto e = esegui(301);
        ASSERT_TRUE(e.ultimo);
        EXPECT_TRUE(e.chiuso);
        EXPECT_EQ(e.ultimo->esito, c.reinstalla ? "ripristinato" : "fallito_senza_ripristino");
        EXPECT_TRUE(e.ultimo->motivo->starts_with("la 1.0.47 non ha scritto avvio-ok (finestra di 300 s chiusa)")) << *e.ultimo->motivo;
        EXPECT_TRUE(e.ultimo->motivo->ends_with(c.fine_motivo)) << *e.ultimo->motivo;
        EXPECT_EQ(ac::leggi_stato(dati)->fallite.at("1.0.47").motivo, *e.ultimo->motivo) << "a rolled-back version is refused too";
        // msiexec runs only when the package passes its checks, and it runs before schtasks, which
        // is why front() below is the rollback call.
        EXPECT_EQ(esecutore.conta("msiexec.exe"), c.reinstalla ? 1 : 0);
        if (c.reinstalla) {
            const auto& chiamata = esecutore.chiamate.front();
            EXPECT_EQ(chiamata.argomenti, ac::comandi::argomenti_ripristino(cache / "1.0.46.msi", ac::registro_msiexec(dati, "1.0.46-ripristino")));
            EXPECT_EQ(chiamata.limite, std::chrono::seconds(240));
        }
        // The line about a package placed by hand appears only when there is no digest and the
        // folder is protected.
        EXPECT_EQ(log().find("(e' stato posato a mano): lo reinstallo lo stesso") != std::string::npos, !c.annotata && c.protetta);
        EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
    }
}

// Exit code 1618 is read by the round as another msiexec in progress, per the expected log line.
TEST_F(Giro, RipristinoCheTrovaMsiexecOccupato) {
    Pendente p = pendente();
    p.vista_a_alle = T0;
    prepara(p);
    cache_protetta();
    prova::scrivi(cache / "1.0.46.msi", "pacchetto 1.0.46");
    ambiente.installata = "1.0.47";
    esecutore.msiexec = 1618;
    // An earlier rollback log; the round moves it to the previous-log name before running, as
    // checked at the end of the first part.
    prova::scrivi(ac::registro_msiexec(dati, "1.0.46-ripristino"), "giro prima");
    const std::string stato_prima = prova::leggi(ac::file_stato(dati));

    // At 400 s nothing closes: the record and state stay byte-identical and the task stays.
    auto e = esegui(400);
    EXPECT_FALSE(e.chiuso);
    EXPECT_FALSE(e.attivita_tolta);
    EXPECT_FALSE(e.ultimo);
    EXPECT_NE(log().find("il ripristino ha trovato un altro msiexec in corso (1618): non chiudo niente, riprovo al giro dopo"), std::string::npos);
    EXPECT_EQ(ac::leggi_pendente(dati), p);
    EXPECT_EQ(prova::leggi(ac::file_stato(dati)), stato_prima);
    EXPECT_FALSE(fs::exists(ac::file_ultimo(dati)));
    EXPECT_EQ(esecutore.conta("schtasks.exe"), 0);
    EXPECT_EQ(prova::leggi(ac::registro_msiexec_precedente(dati, "1.0.46-ripristino")), "giro prima");

    // Too close to the end of the task's life for another round: the update closes with an outcome.
    e = esegui(VITA_ATTIVITA_S - MARGINE_ULTIMO_GIRO_S);
    EXPECT_TRUE(e.chiuso);
    ASSERT_TRUE(e.ultimo);
    EXPECT_EQ(e.ultimo->esito, "fallito_senza_ripristino");
    EXPECT_NE(e.ultimo->motivo->find("il ripristino ha trovato un altro msiexec in corso (1618) fino a 1680 s"), std::string::npos);
    EXPECT_TRUE(e.attivita_tolta);
    EXPECT_FALSE(fs::exists(ac::file_pendente(dati)));
}

TEST_F(Giro, RipristinoCheFalliscePerAltriMotivi) {
    // A failing exit code, and no exit code within the 240 s limit, each give their own ending of
    // the reason.
    const std::pair<std::optional<std::int32_t>, std::string> casi[] = {
        {1603, "; msiexec del ripristino e' uscito con 1603"},
        {std::nullopt, "; msiexec del ripristino non e' tornato entro 240 s"},
    };
    for (const auto& [codice, fine] : casi) {
        Pendente p = pendente();
        p.vista_a_alle = T0;
        prepara(p);
        cache_protetta();
        prova::scrivi(cache / "1.0.46.msi", "pacchetto 1.0.46");
        ambiente.installata = "1.0.47";
        esecutore.msiexec = codice;
        const auto e = esegui(301);
        ASSERT_TRUE(e.ultimo);
        EXPECT_EQ(e.ultimo->esito, "fallito_senza_ripristino");
        EXPECT_TRUE(e.ultimo->motivo->ends_with(fine)) << *e.ultimo->motivo;
    }
}

// With no previous package and, by default, nothing installed, the round cannot roll back and logs
// an ERRORE line asking for a manual check.
TEST_F(Giro, SenzaPacchettoPrecedente) {
    Pendente p = pendente();
    p.msi_precedente.reset();
    prepara(p);
    const auto e = esegui(60);
    ASSERT_TRUE(e.ultimo);
    const std::string motivo =
        "msiexec ha tolto la 1.0.46 e non ha lasciato la 1.0.47: su questa macchina non risulta installato nessun prodotto, e in cache non "
        "c'era l'MSI della 1.0.46";
    EXPECT_EQ(*e.ultimo, (ac::Ultimo{"fallito_senza_ripristino", "1.0.46", "1.0.47", ac::ora_iso((T0 + 60) * 1000), motivo}));
    EXPECT_NE(log().find("ERRORE " + motivo + " (msiexec non ha lasciato nessun prodotto installato): non posso tornare indietro da solo. Questo PC va guardato a mano"),
              std::string::npos);
}

TEST(CodaMsiexec, CodificheEPulizia) {
    CartellaProva c;
    const auto coda = [&](const std::string& byte) {
        prova::scrivi(c.percorso() / "m.log", byte);
        return coda_msiexec(c.percorso() / "m.log");
    };
    // A UTF-16LE unit 0x00E8 comes out as the UTF-8 bytes C3 A8.
    EXPECT_EQ(coda(std::string("\xFF\xFE" "o\0k\0 \0\xE8\0", 10)), "ok \xC3\xA8");
    // CR, LF, the tab, the control byte 0x01 and U+0085 (UTF-8 C2 85) all become separators; runs
    // collapse to one space and the trailing separator goes.
    EXPECT_EQ(coda("riga uno\r\n\triga\x01" "due\xC2\x85\n"), "riga uno riga due");
    // An empty file, a whitespace-only file and a missing file all give no tail.
    EXPECT_EQ(coda(""), std::nullopt);
    EXPECT_EQ(coda(" \n\t "), std::nullopt);
    EXPECT_EQ(coda_msiexec(c.percorso() / "manca.log"), std::nullopt);
    std::string lungo;
    for (int i = 0; i < 1000; ++i) lungo += static_cast<char>('a' + i % 26);
    // From 1000 characters, only the last 400 are kept.
    EXPECT_EQ(coda(lungo), lungo.substr(600));
}

// A gigabyte of UTF-16LE log (sparse, all but its end) read from the end: the same tail as the end
// alone gives, whether the file ends on a whole unit or on half of one (an installer cut short),
// and without the gigabyte in memory.
TEST(CodaMsiexec, UnRegistroDiUnGigaSiLeggeDallaFine) {
    CartellaProva c;
    std::string testo;
    for (int i = 0; testo.size() < 100'000; ++i) testo += fmt::format("MSI (s) (A4:B8) [riga {}]: proprieta' cambiata\r\n", i);
    // All bytes are below 0x100, so padding each with a zero byte below gives valid UTF-16LE.
    testo += "MSI (s): Prodotto: Tolva Darevuv -- Installazione non riuscita, \xE8 cos\xEC.\r\n";  // Latin-1 below U+0100
    std::string utf16;
    for (const char ch : testo) utf16 += {ch, '\0'};
    prova::scrivi(c.percorso() / "corto.log", "\xFF\xFE" + utf16);
    const auto attesa = coda_msiexec(c.percorso() / "corto.log");
    ASSERT_TRUE(attesa);
    EXPECT_TRUE(attesa->ends_with("Installazione non riuscita, \xC3\xA8 cos\xC3\xAC.")) << *attesa;

    for (const bool mezza_unita : {false, true}) {
        SCOPED_TRACE(mezza_unita ? "mezza unita' in fondo" : "unita' intere");
        const fs::path grande = c.percorso() / "grande.log";
        {
            std::ofstream f(grande, std::ios::binary | std::ios::trunc);
            f << "\xFF\xFE";
        }
        // Growing to 1 GiB after the BOM leaves a sparse run of zero bytes; the real text is then
        // appended after it.
        fs::resize_file(grande, std::uintmax_t{1} << 30);
        {
            std::ofstream f(grande, std::ios::binary | std::ios::app);
            // The trailing "M" leaves an odd byte, half a UTF-16 unit, at the end of the file.
            f << utf16 << (mezza_unita ? "M" : "");
        }
        const long prima = picco_mib();
        EXPECT_EQ(coda_msiexec(grande), attesa);
        // Reading the tail may add under 64 MiB to the peak, so the gigabyte is never loaded into
        // memory.
        EXPECT_LT(picco_mib() - prima, 64);
    }
}

}  // namespace
