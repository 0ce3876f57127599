/*
 * Tests the `pulisci-dati` command by running it through `esegui_policy` on trees built in a
 * `CartellaProva` and checking its exit code, its output lines and what is left on disk. The cases
 * cover several things. One is what goes: the `aggiornamenti` tree, four named files and their
 * writers' temporaries. Another is what stays: identity, log and telemetry. Others are refused or
 * normalised arguments, a data folder that is a link, entries that cannot be removed or inspected
 * and are counted in the final line, and mount points that are never entered. The root-only cases
 * hand ownership of the tree to uid 65534 and pass that uid to `esegui_policy`.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>

#include "cartella_prova.hpp"
#include "esegui.hpp"

namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, so any nested path can be written in one call; the default
// content keeps every file non-empty.
void scrivi(const fs::path& p, const std::string& testo = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << testo;
}

}  // namespace

TEST(PulisciDati, TogliQuelloCheSerbeELasciaIlResto) {
    CartellaProva dir;
    const auto dati = dir / "ProgramData" / "Tolva Darevuv";
    const auto fuori = dir / "fuori";
    scrivi(fuori / "prezioso.txt");
    scrivi(dati / "aggiornamenti" / "stato.json");
    scrivi(dati / "aggiornamenti" / "cache" / "pacchetto.msi");
    // A link inside the update cache pointing outside the data folder: the checks below expect the
    // link itself reported and removed while `fuori/prezioso.txt` survives, so the link must never
    // be followed.
    fs::create_directory_symlink(fuori, dati / "aggiornamenti" / "cache" / "collegamento");
    // The first four names are the ones expected to go; the last four (identity, the telemetry
    // opt-in, the log and the outbox) are expected to stay.
    for (const char* f : {"policy.toml", "telemetria.toml", "device-id", "verifica-fatta", "identita.json",
                          "telemetria-tutto", "log/tolva-agent.log", "telemetria/outbox/lotto.json"})
        scrivi(dati / f);
    // Temporaries of killed writers: those of the four files go, the identity's stay with it.
    const char* avanzi[] = {"policy.toml.nuovo-4242-0-0badcafe", "policy.toml.nuovo", ".telemetria.toml.77-3-12345678.tmp",
                            ".verifica-fatta.9-0-abcdef01.tmp"};
    // Names that look like temporaries but are expected to stay: `policy.toml.nuovo-mio` survives
    // while `policy.toml.nuovo` and `policy.toml.nuovo-4242-0-0badcafe` go.
    const char* dell_identita[] = {".identita.json.5-0-abcdef01.tmp", "identita.json.nuovo", "policy.toml.nuovo-mio"};
    for (const char* f : avanzi) scrivi(dati / f);
    for (const char* f : dell_identita) scrivi(dati / f);

    // The installer's form: the folder with a stray closing quote.
    const auto u = esegui_policy({"pulisci-dati", dati.string() + "\""}, dir.percorso());
    EXPECT_EQ(u.codice, 0) << u.err;
    // Position 0 pins the trailing-quote warning as the very first output line, printed before any
    // removal.
    EXPECT_EQ(u.out.find("tolva-policy: l'argomento finisce con una virgoletta"), 0u);
    EXPECT_NE(u.out.find("tolva-policy: via il collegamento " + (dati / "aggiornamenti/cache/collegamento").string()),
              std::string::npos);
    // The newline right after the path makes the match end exactly at `device-id`.
    EXPECT_NE(u.out.find("tolva-policy: via " + (dati / "device-id").string() + "\n"), std::string::npos);
    // With no failures the summary counts 0 and is the last line; log and telemetry are named as
    // kept on purpose.
    EXPECT_TRUE(u.out.ends_with("tolva-policy: pulizia di " + dati.string() +
                                " finita, 0 cose non tolte. log\\ e telemetria\\ restano, com'è dichiarato\n"))
        << u.out;

    EXPECT_TRUE(fs::exists(fuori / "prezioso.txt"));
    // The whole update tree goes, the link inside it included.
    EXPECT_FALSE(fs::exists(dati / "aggiornamenti"));
    for (const char* f : {"policy.toml", "telemetria.toml", "device-id", "verifica-fatta"})
        EXPECT_FALSE(fs::exists(dati / f)) << f;
    for (const char* f : {"identita.json", "telemetria-tutto", "log/tolva-agent.log", "telemetria/outbox/lotto.json"})
        EXPECT_TRUE(fs::exists(dati / f)) << f;
    for (const char* f : avanzi) EXPECT_FALSE(fs::exists(dati / f)) << f;
    for (const char* f : dell_identita) EXPECT_TRUE(fs::exists(dati / f)) << f;

    // Again: only the final line.
    const auto di_nuovo = esegui_policy({"pulisci-dati", dati.string()}, dir.percorso());
    // The second run, on a folder already cleaned and without the stray quote, prints nothing but
    // the summary: no warning and no `via` lines.
    EXPECT_EQ(di_nuovo.out, "tolva-policy: pulizia di " + dati.string() +
                                " finita, 0 cose non tolte. log\\ e telemetria\\ restano, com'è dichiarato\n");
}

TEST(PulisciDati, AggiornamentiCheECollegamentoVieneTolto) {
    CartellaProva dir;
    const auto dati = dir / "Tolva Darevuv";
    scrivi(dir / "altrove" / "file");
    fs::create_directories(dati);
    // Here `aggiornamenti` itself is a link; `symlink_status` below checks that the link is gone
    // without following it, while its target's file stays.
    fs::create_directory_symlink(dir / "altrove", dati / "aggiornamenti");
    const auto u = esegui_policy({"pulisci-dati", dati.string()}, dir.percorso());
    EXPECT_EQ(u.codice, 0);
    EXPECT_NE(u.out.find("via il collegamento " + (dati / "aggiornamenti").string()), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "altrove" / "file"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dati / "aggiornamenti")));
}

TEST(PulisciDati, CartellaDatiCheECollegamentoERifiutata) {
    CartellaProva dir;
    scrivi(dir / "vera" / "policy.toml");
    // The data folder itself is a link: exit code 1, the reason on stderr, and nothing behind the
    // link is touched.
    fs::create_directory_symlink(dir / "vera", dir / "Tolva Darevuv");
    const auto u = esegui_policy({"pulisci-dati", (dir / "Tolva Darevuv").string()}, dir.percorso());
    EXPECT_EQ(u.codice, 1);
    EXPECT_NE(u.err.find("è un collegamento"), std::string::npos) << u.err;
    EXPECT_TRUE(fs::exists(dir / "vera" / "policy.toml"));
}

TEST(PulisciDati, ArgomentiRifiutatiEAccettati) {
    CartellaProva dir;
    const std::string d = dir.percorso().string();
    // One argument and its expected exit code; `testo` is searched in stderr when the code is 1
    // and in stdout when it is 0.
    struct Caso {
        std::string argomento;
        int codice;
        std::string testo;  // in the error (code 1) or in the output (code 0)
    };
    const Caso casi[] = {
        {"Tolva Darevuv", 1, "\"Tolva Darevuv\" non è un percorso assoluto: da un'azione differita"},
        {"/", 1, "\"/\" è una radice (o non ha un ultimo pezzo con un nome): qui dentro non si cancella niente"},
        {d + "/Tolva Darevuv/..", 1, "è una radice"},
        {d + "/Tolva Darevuv/.", 0, "pulizia di " + d + "/Tolva Darevuv finita"},
        {d + "/Tolva Darevuv.old", 1,
         " non finisce in \"Tolva Darevuv\" ma in \"Tolva Darevuv.old\": questo comando pulisce solo la cartella dati di "
         "Tolva Darevuv"},
        {d + "/Tolva Darevuv /", 1, "ma in \"Tolva Darevuv \""},
        {d + "/Programmi", 1, "ma in \"Programmi\""},
        {d + "/TOLVA DAREVUV", 0, "non c'è (o non è una cartella): niente da pulire"},
        {d + "/tolva darevuv", 0, "non c'è"},
        {d + "//Tolva Darevuv/", 0, "pulizia di " + d + "/Tolva Darevuv finita, 0 cose"},
    };
    fs::create_directories(dir / "Tolva Darevuv");
    for (const auto& c : casi) {
        const auto u = esegui_policy({"pulisci-dati", c.argomento}, dir.percorso());
        EXPECT_EQ(u.codice, c.codice) << c.argomento;
        const auto& dove = c.codice == 0 ? u.out : u.err;
        EXPECT_NE(dove.find(c.testo), std::string::npos) << c.argomento << "\n" << dove;
        // Every refusal starts stderr with the program prefix.
        if (c.codice == 1) EXPECT_EQ(u.err.find("tolva-policy: "), 0u);
    }
}

TEST(PulisciDati, QuelloCheNonSiTogliePassaInFondoEConta) {
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per preparare una cartella che un utente non può svuotare";
    CartellaProva dir;
    const auto dati = dir / "Tolva Darevuv";
    scrivi(dati / "aggiornamenti" / "bloccata" / "file");
    scrivi(dati / "aggiornamenti" / "libero");
    // Everything is the user's but "bloccata", which stays root's: its file and every folder above it stay.
    fs::permissions(dir.percorso(), fs::perms::all);
    // `bloccata` and its file are left out of this list and stay root's, so uid 65534 can remove
    // `libero` but cannot empty `bloccata`.
    for (const auto& p : {dati, dati / "aggiornamenti", dati / "aggiornamenti" / "libero"})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    const auto u = esegui_policy({"pulisci-dati", dati.string()}, dir.percorso(), 65534);
    EXPECT_EQ(u.codice, 0) << u.err;
    const auto bloccata = (dati / "aggiornamenti" / "bloccata").string();
    // The failure line carries the error text in parentheses after the path.
    EXPECT_NE(u.out.find("tolva-policy: " + bloccata + "/file resta (Accesso negato. (os error 5))\n"), std::string::npos)
        << u.out;
    EXPECT_NE(u.out.find("tolva-policy: " + bloccata + " resta ("), std::string::npos);
    // Three failures: `bloccata/file`, then `bloccata` (not empty), then `aggiornamenti` above it
    // (also not empty).
    EXPECT_NE(u.out.find("finita, 3 cose non tolte"), std::string::npos) << u.out;
    EXPECT_FALSE(fs::exists(dati / "aggiornamenti" / "libero"));
    EXPECT_TRUE(fs::exists(dati / "aggiornamenti" / "bloccata" / "file"));
}

// A folder its owner may list but not search: the names come, their attributes do not. Each such
// entry is one failure line with its error, and the rest of the tree goes.
TEST(PulisciDati, UnaVoceCheNonSiGuardaEUnaRigaEIlRestoVa) {
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per far girare il comando come un altro utente";
    CartellaProva dir;
    const auto dati = dir / "Tolva Darevuv";
    const auto chiusa = dati / "aggiornamenti" / "chiusa";
    scrivi(chiusa / "a");
    scrivi(chiusa / "b");
    scrivi(dati / "aggiornamenti" / "libero");
    scrivi(dati / "aggiornamenti" / "zeta" / "c");
    fs::permissions(dir.percorso(), fs::perms::all);
    for (const auto& p : {dati, dati / "aggiornamenti", chiusa, chiusa / "a", chiusa / "b", dati / "aggiornamenti" / "libero",
                          dati / "aggiornamenti" / "zeta", dati / "aggiornamenti" / "zeta" / "c"})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    // Read and write without execute: the folder can be listed but its entries' attributes cannot
    // be read.
    fs::permissions(chiusa, fs::perms::owner_read | fs::perms::owner_write);
    const auto u = esegui_policy({"pulisci-dati", dati.string()}, dir.percorso(), 65534);
    // Search permission comes back right after the run, before the checks below inspect `chiusa`.
    fs::permissions(chiusa, fs::perms::owner_all);
    EXPECT_EQ(u.codice, 0) << u.err;
    for (const char* nome : {"a", "b"}) {
        const auto riga = "tolva-policy: " + (chiusa / nome).string() + " non si guarda (";
        const auto dove = u.out.find(riga);
        ASSERT_NE(dove, std::string::npos) << u.out;
        // Limits the search to that entry's own line, so error 5 must belong to it.
        EXPECT_NE(u.out.substr(dove, u.out.find('\n', dove) - dove).find("(os error 5))"), std::string::npos) << u.out;
    }
    EXPECT_NE(u.out.find("tolva-policy: " + chiusa.string() + " resta ("), std::string::npos) << u.out;
    // Four failures: `a`, `b`, `chiusa` and `aggiornamenti`.
    EXPECT_NE(u.out.find("finita, 4 cose non tolte"), std::string::npos) << u.out;
    EXPECT_FALSE(fs::exists(dati / "aggiornamenti" / "libero"));
    // `zeta` sorts after `chiusa` and still goes, so one failing entry does not stop the walk.
    EXPECT_FALSE(fs::exists(dati / "aggiornamenti" / "zeta"));
    EXPECT_TRUE(fs::exists(chiusa / "a"));
}

// A mount point is never entered, even one of the same file system (a bind mount): not at
// aggiornamenti, not deeper in it. Its files stay; the mount point is reported as a link that stays.
TEST(PulisciDati, UnMontaggioNonVieneMaiAttraversato) {
    CartellaProva dir;
    const auto dati = dir / "Tolva Darevuv";
    const auto montata = dir / "montata";
    scrivi(montata / "prezioso.txt");
    fs::create_directories(dati / "aggiornamenti");
    // A bind mount needs privileges; without them the test is skipped.
    if (::mount(montata.c_str(), (dati / "aggiornamenti").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "qui non si può montare";
    const auto profonda = dir / "profonda";
    scrivi(profonda / "prezioso.txt");
    fs::create_directories(dir / "altra" / "dentro");
    // The second case: a mount deeper in an ordinary update folder.
    const auto dati2 = dir / "due" / "Tolva Darevuv";
    fs::create_directories(dati2 / "aggiornamenti" / "cache");
    // The deeper mount is optional: its checks below run only when it succeeded.
    const bool seconda = ::mount(profonda.c_str(), (dati2 / "aggiornamenti" / "cache").c_str(), nullptr, MS_BIND, nullptr) == 0;

    const auto u = esegui_policy({"pulisci-dati", dati.string()}, dir.percorso());
    const auto u2 = esegui_policy({"pulisci-dati", dati2.string()}, dir.percorso());
    ::umount2((dati / "aggiornamenti").c_str(), MNT_DETACH);
    if (seconda) ::umount2((dati2 / "aggiornamenti" / "cache").c_str(), MNT_DETACH);

    EXPECT_EQ(u.codice, 0) << u.err;
    EXPECT_TRUE(fs::exists(montata / "prezioso.txt")) << u.out;
    // A mount point is reported as a link that stays.
    EXPECT_NE(u.out.find("il collegamento " + (dati / "aggiornamenti").string() + " resta"), std::string::npos) << u.out;
    if (seconda) {
        EXPECT_TRUE(fs::exists(profonda / "prezioso.txt")) << u2.out;
        EXPECT_NE(u2.out.find("il collegamento " + (dati2 / "aggiornamenti" / "cache").string() + " resta"), std::string::npos)
            << u2.out;
    }
}

