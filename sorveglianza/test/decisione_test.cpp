// The watch decision at its boundaries, and the verdicts' debug form.
#include <gtest/gtest.h>

#include <sorveglianza/decisione.hpp>

namespace {

using namespace sorveglia;

// Reference start time in seconds; each case puts ora_s a given number of seconds after it.
constexpr std::uint64_t T0 = 1'700'000'000;

// Record for an update from 1.0.46 to 1.0.47 started at T0; con_precedente false drops the cached
// old MSI that a rollback needs.
Pendente pendente(bool con_precedente = true) {
    Pendente p;
    p.da = "1.0.46";
    p.a = "1.0.47";
    p.msi = "/dati/aggiornamenti/scaricati/1.0.47.msi";
    if (con_precedente) p.msi_precedente = "/dati/aggiornamenti/cache/1.0.46.msi";
    p.avviato_alle = T0;
    return p;
}

// Observation dopo seconds after T0 with the service running as PID 7, the PID the start-window
// cases compare with pid_visto.
Osservazione osserva(std::optional<std::string> installata, StatoMsi msi, std::uint64_t dopo, Pendente p = pendente()) {
    Osservazione o;
    o.installata = std::move(installata);
    o.servizio = StatoServizio::in_esecuzione(7);
    o.pendente = std::move(p);
    o.ora_s = T0 + dopo;
    o.msiexec = msi;
    return o;
}

// A default observation has no record, so nothing else in it matters.
TEST(Decisione, NientePendente) {
    Osservazione o;
    EXPECT_EQ(decidi(o), Verdetto(NientePendente{}));
}

TEST(Decisione, FinestraDellInstallatore) {
    struct Caso {
        StatoMsi msi;
        std::uint64_t b;
        bool aspetta;
    };
    // Boundaries: a free installer gets 60 s (59 waits, 60 does not), a busy or unknown one 900 s
    // (900 waits, 901 does not).
    const Caso casi[] = {{StatoMsi::Libero, 59, true},       {StatoMsi::Libero, 60, false},     {StatoMsi::Occupato, 900, true},
                         {StatoMsi::Occupato, 901, false},   {StatoMsi::Sconosciuto, 900, true}, {StatoMsi::Sconosciuto, 901, false}};
    for (const auto& c : casi) {
        const Verdetto v = decidi(osserva("1.0.46", c.msi, c.b));
        if (c.aspetta) EXPECT_EQ(v, Verdetto(Installazione{c.b, "1.0.46"})) << c.b;
        else EXPECT_EQ(v, Verdetto(NonAvvenuto{c.b, "1.0.46", false})) << c.b;
    }
    auto fermo = osserva("1.0.46", StatoMsi::Libero, 60);
    fermo.servizio = StatoServizio::fermo();
    // A stopped service at the verdict asks for a restart through avvia_servizio.
    EXPECT_EQ(decidi(fermo), Verdetto(NonAvvenuto{60, "1.0.46", true}));
    // A start time in the future (clock moved back) counts as zero seconds.
    Pendente futuro = pendente();
    futuro.avviato_alle = T0 + 1000;
    EXPECT_EQ(decidi(osserva(std::nullopt, StatoMsi::Libero, 0, futuro)), Verdetto(Installazione{0, std::nullopt}));
    // Another text than `a`, even a longer one, is another version.
    EXPECT_EQ(decidi(osserva("1.0.47.0", StatoMsi::Libero, 60)), Verdetto(NonAvvenuto{60, "1.0.47.0", false}));
}

// No installer log and a free installer: the install never started, which is no failure of the version.
TEST(Decisione, InstallazioneMaiPartita) {
    struct Caso {
        StatoMsi msi;
        std::uint64_t b;
        bool registro;
        Verdetto atteso;
    };
    // Only a free installer with no log after 60 s gives NonPartito; a log of this attempt makes
    // it NonAvvenuto.
    const Caso casi[] = {
        {StatoMsi::Libero, 59, false, Installazione{59, "1.0.46"}},
        {StatoMsi::Libero, 60, false, NonPartito{60, "1.0.46", false}},
        {StatoMsi::Libero, 60, true, NonAvvenuto{60, "1.0.46", false}},
        // Someone holds the installer's mutex: it may be ours without its log yet.
        {StatoMsi::Occupato, 901, false, NonAvvenuto{901, "1.0.46", false}},
        {StatoMsi::Sconosciuto, 901, false, NonAvvenuto{901, "1.0.46", false}},
    };
    for (const auto& c : casi) {
        auto o = osserva("1.0.46", c.msi, c.b);
        o.registro_msiexec = c.registro;
        EXPECT_EQ(decidi(o), c.atteso) << forma_debug(c.atteso);
    }
    auto fermo = osserva("1.0.46", StatoMsi::Libero, 61);
    fermo.registro_msiexec = false;
    fermo.servizio = StatoServizio::fermo();
    // A stopped service sets avvia_servizio on NonPartito too.
    EXPECT_EQ(decidi(fermo), Verdetto(NonPartito{61, "1.0.46", true}));
    // The debug form prints optionals as Some(...) or None and quotes strings.
    EXPECT_EQ(forma_debug(NonPartito{61, "1.0.46", true}), "NonPartito { da_quanto_s: 61, installata: Some(\"1.0.46\"), avvia_servizio: true }");
}

TEST(Decisione, ProdottoSparito) {
    const std::string motivo =
        "msiexec ha tolto la 1.0.46 e non ha lasciato la 1.0.47: su questa macchina non risulta installato nessun prodotto";
    // Product gone with a free installer after 60 s: rollback to the cached 1.0.46 MSI; without
    // that package the reason gains a suffix and no rollback is possible.
    EXPECT_EQ(decidi(osserva(std::nullopt, StatoMsi::Libero, 60)),
              Verdetto(Ripristina{"/dati/aggiornamenti/cache/1.0.46.msi", motivo, Causa::ProdottoSparito}));
    EXPECT_EQ(decidi(osserva(std::nullopt, StatoMsi::Libero, 60, pendente(false))),
              Verdetto(SenzaRipristino{motivo + ", e in cache non c'era l'MSI della 1.0.46", Causa::ProdottoSparito}));
}

// An installed version that cannot be read is unknown: wherever the watch stands, no verdict rests
// on it, least of all "no product installed".
TEST(Decisione, VersioneIgnotaNonDecideNiente) {
    // A record already seen at T0 with PID 7, so the start window is running.
    Pendente vista = pendente();
    vista.vista_a_alle = T0;
    vista.pid_visto = 7;
    const struct {
        const char* nome;
        Pendente p;
        std::uint64_t dopo;
        StatoMsi msi;
    } casi[] = {
        {"installatore al lavoro", pendente(), 30, StatoMsi::Occupato},
        {"finestra dell'installatore chiusa", pendente(), 901, StatoMsi::Libero},
        {"chiusa, senza il pacchetto di prima", pendente(false), 901, StatoMsi::Libero},
        {"finestra d'avvio aperta", vista, 200, StatoMsi::Libero},
        {"finestra d'avvio chiusa", vista, 301, StatoMsi::Libero},
    };
    // An error with context; its testo() is what VersioneIgnota must carry.
    const comune::Errore errore = comune::Errore("valori.json non è un file regolare", 87).contesto("leggo DisplayVersion del prodotto {P}");
    for (const auto& c : casi) {
        auto o = osserva(std::nullopt, c.msi, c.dopo, c.p);
        o.installata = std::unexpected(errore);
        o.registro_msiexec = false;
        EXPECT_EQ(decidi(o), Verdetto(VersioneIgnota{c.dopo, errore.testo()})) << c.nome;
    }
    Osservazione niente;
    niente.installata = std::unexpected(errore);
    // With no record, NientePendente wins even over an unreadable version.
    EXPECT_EQ(decidi(niente), Verdetto(NientePendente{}));
    EXPECT_EQ(forma_debug(VersioneIgnota{42, "leggo \"x\""}), "VersioneIgnota { da_quanto_s: 42, errore: \"leggo \\\"x\\\"\" }");
}

TEST(Decisione, FinestraDAvvio) {
    // First sight of the new version: the window starts now.
    EXPECT_EQ(decidi(osserva("1.0.47", StatoMsi::Libero, 5)), Verdetto(Attesa{T0 + 5, 0, 7u}));
    Pendente vista = pendente();
    vista.vista_a_alle = T0;
    vista.pid_visto = 7;
    auto o = osserva("1.0.47", StatoMsi::Occupato, 300, vista);
    o.avvio_ok = true;
    // At exactly 300 s the window is still open, even with the marker written.
    EXPECT_EQ(decidi(o), Verdetto(Attesa{T0, 300, 7u})) << "a busy installer does not stretch the window";
    o.ora_s = T0 + 301;
    // At 301 s, with the marker written and the same PID running, the update counts as successful.
    EXPECT_EQ(decidi(o), Verdetto(Riuscito{}));
    o.servizio = StatoServizio::fermo();
    // Aggregate order is installata, servizio, pendente, ora_s, avvio_ok, msiexec; a stopped
    // service while waiting reports no pid.
    EXPECT_EQ(decidi(Osservazione{o.installata, StatoServizio::fermo(), vista, T0 + 200, false, StatoMsi::Libero}),
              Verdetto(Attesa{T0, 200, std::nullopt}));
}

TEST(Decisione, ProblemiAFinestraChiusa) {
    Pendente vista = pendente();
    vista.vista_a_alle = T0;
    vista.pid_visto = 7;
    struct Caso {
        bool avvio_ok;
        StatoServizio servizio;
        std::optional<std::uint32_t> pid_visto;
        std::string problemi;
    };
    // Each problem found after the 300 s window leads to rollback with FinestraScaduta; two
    // problems are joined with "; ".
    const Caso casi[] = {
        {false, StatoServizio::fermo(), 7u, "la 1.0.47 non ha scritto avvio-ok; il servizio non e' in esecuzione"},
        {true, StatoServizio::non_registrato(), 7u, "il servizio non e' registrato"},
        {true, StatoServizio::sconosciuto(), 7u, "il gestore servizi non ha detto com'e' il servizio"},
        {true, StatoServizio::in_esecuzione(9), 7u, "il servizio e' ripartito nel frattempo (PID 7 al giro prima, 9 adesso)"},
        {true, StatoServizio::in_esecuzione(9), std::nullopt, "il servizio gira adesso (PID 9) ma non girava al giro prima"},
    };
    for (const auto& c : casi) {
        Pendente p = vista;
        p.pid_visto = c.pid_visto;
        const Osservazione o{"1.0.47", c.servizio, p, T0 + 301, c.avvio_ok, StatoMsi::Libero};
        // The window's length is appended to every reason.
        EXPECT_EQ(decidi(o), Verdetto(Ripristina{*p.msi_precedente, c.problemi + " (finestra di 300 s chiusa)", Causa::FinestraScaduta}));
    }
}

// Variants without fields print only their name; strings escape backslashes and quotes.
TEST(Decisione, FormaDiDebug) {
    EXPECT_EQ(forma_debug(NientePendente{}), "NientePendente");
    EXPECT_EQ(forma_debug(Riuscito{}), "Riuscito");
    EXPECT_EQ(forma_debug(Attesa{100, 42, 7u}), "Attesa { vista_a_alle: 100, da_quanto_s: 42, pid: Some(7) }");
    EXPECT_EQ(forma_debug(Installazione{30, std::nullopt}), "Installazione { da_quanto_s: 30, installata: None }");
    EXPECT_EQ(forma_debug(NonAvvenuto{901, "1.0.46", true}),
              "NonAvvenuto { da_quanto_s: 901, installata: Some(\"1.0.46\"), avvia_servizio: true }");
    EXPECT_EQ(forma_debug(Ripristina{"C:\\cache\\1.0.46.msi", "a \"b\"", Causa::ProdottoSparito}),
              "Ripristina { msi_precedente: \"C:\\\\cache\\\\1.0.46.msi\", motivo: \"a \\\"b\\\"\", causa: ProdottoSparito }");
    EXPECT_EQ(forma_debug(SenzaRipristino{"m", Causa::FinestraScaduta}), "SenzaRipristino { motivo: \"m\", causa: FinestraScaduta }");
}

}  // namespace
