// The update folder on disk: paths, readers that tell a missing record from one that does not read,
// atomic writers, log rotation, cache trim.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <aggiornamenti_core/tempo.hpp>
#include <cartella_prova.hpp>

#include "pacchetti_prova.hpp"

namespace {

namespace fs = std::filesystem;
using namespace aggiornamenti_core;

// Each test gets a fresh temporary folder. The data folder has a space in its name and is not
// created in advance, so writers must create it.
class CartellaAggiornamenti : public ::testing::Test {
protected:
    CartellaProva cartella;
    fs::path dati = cartella.percorso() / "Tolva Darevuv";
};

TEST_F(CartellaAggiornamenti, Percorsi) {
    // Every file lives under dati/aggiornamenti. The previous msiexec log inserts ".1" before
    // ".log".
    EXPECT_EQ(file_avvio_ok(dati, "1.0.47"), dati / "aggiornamenti" / "avvio-ok-1.0.47");
    EXPECT_EQ(registro_msiexec(dati, "1.0.46-ripristino"), dati / "aggiornamenti" / "msiexec-1.0.46-ripristino.log");
    EXPECT_EQ(registro_msiexec_precedente(dati, "1.0.46"), dati / "aggiornamenti" / "msiexec-1.0.46.1.log");
    EXPECT_EQ(eseguibile_sorvegliante(dati), dati / "aggiornamenti" / "sorveglianza" / "tolva-sorveglianza.exe");
    EXPECT_EQ(file_registro_sorveglianza(dati), dati / "aggiornamenti" / "sorveglianza.log");
}

TEST_F(CartellaAggiornamenti, StatoDiDifettoScrittoComeIlFileDiRiferimento) {
    // With nothing on disk, each reader gives the default or no record. Writing the default state
    // must match the reference file and leave no stato.tmp behind.
    EXPECT_EQ(leggi_stato(dati), Stato{});
    EXPECT_FALSE(leggi_pendente(dati));
    EXPECT_FALSE(leggi_ultimo(dati));
    ASSERT_TRUE(scrivi_stato(dati, Stato{}));
    EXPECT_EQ(prova::leggi(file_stato(dati)), prova::leggi(fs::path(DATI_PROVA) / "stato-di-difetto.json"));
    EXPECT_FALSE(fs::exists(dati / "aggiornamenti" / "stato.tmp"));
}

TEST_F(CartellaAggiornamenti, UnFileGuastoSiLeggeDiDifettoEResta) {
    // Valid JSON followed by extra text reads as the default state, and the file is left untouched
    // until the next write replaces it.
    const std::string guasto = "{\"tentativi\": {}} e poi altro";
    prova::scrivi(file_stato(dati), guasto);
    EXPECT_EQ(leggi_stato(dati), Stato{});
    EXPECT_EQ(prova::leggi(file_stato(dati)), guasto);
    prova::scrivi(file_pendente(dati), "");
    EXPECT_FALSE(leggi_pendente(dati));
    Stato s;
    s.impronte["1.0.46"] = "x";
    ASSERT_TRUE(scrivi_stato(dati, s));
    EXPECT_EQ(leggi_stato(dati), s);
}

// What lies at a record's name and does not read is no absence: the readers give the reader's
// error, never "nothing there", and leave it as it is. A text that does not parse stays no record.
TEST_F(CartellaAggiornamenti, UnRecordCheNonSiLeggeNonEAssente) {
    struct Caso {
        const char* nome;
        std::function<void(const fs::path&)> posa;
        bool leggibile;
        const char* causa = "";  // in the error's text
    };
    const std::vector<Caso> casi = {
        {"niente", [](const fs::path&) {}, true},
        {"testo che non e' JSON", [](const fs::path& f) { prova::scrivi(f, "{\"da\": "); }, true},
        {"FIFO",
         [](const fs::path& f) {
             fs::create_directories(f.parent_path());
             // A FIFO must be refused by its type rather than opened and read.
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         false, "non è un file regolare"},
        {"cartella", [](const fs::path& f) { fs::create_directories(f / "dentro"); }, false},
        {"1 GB sparso",
         [](const fs::path& f) {
             prova::scrivi(f, "{}");
             // resize_file makes a 1 GiB sparse file that costs no disk. The reader must refuse it
             // by its size, whose limit of 1048576 bytes is 1 MiB.
             fs::resize_file(f, std::uintmax_t{1} << 30);
         },
         false, "è più grande di 1048576 byte"},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        // Clears the folder so each case starts from an empty tree.
        fs::remove_all(dati);
        for (const fs::path& f : {file_pendente(dati), file_ultimo(dati), file_stato(dati)}) c.posa(f);
        const auto pendente = leggi_pendente(dati);
        const auto ultimo = leggi_ultimo(dati);
        const auto stato = leggi_stato(dati);
        const auto tutto = leggi_tutto(file_pendente(dati));
        EXPECT_FALSE(pendente);
        EXPECT_FALSE(ultimo);
        if (c.leggibile) {
            EXPECT_TRUE(pendente.assente());
            EXPECT_TRUE(ultimo.assente());
            EXPECT_FALSE(tutto.errore());
            EXPECT_EQ(stato, Stato{}) << "the default state";
            continue;
        }
        // The empty causa of the folder case matches any message, so that case only checks that an
        // error exists.
        for (const auto* errore : {&pendente.errore(), &ultimo.errore(), &tutto.errore()}) {
            ASSERT_TRUE(*errore);
            EXPECT_NE((*errore)->testo().find(c.causa), std::string::npos) << (*errore)->testo();
        }
        EXPECT_FALSE(pendente.assente());
        EXPECT_FALSE(ultimo.assente());
        // An error result must never compare equal to an empty optional, or callers could take it
        // as no record.
        EXPECT_FALSE(pendente == std::optional<Pendente>{}) << "never equal to no record";
        ASSERT_FALSE(stato);
        EXPECT_NE(stato.error().testo().find(c.causa), std::string::npos) << stato.error().testo();
        // symlink_status checks that the object is still in place without following links.
        EXPECT_TRUE(fs::exists(fs::symlink_status(file_pendente(dati)))) << "left as it is";
    }
}

// A folder at the target makes the rename fail. The first entry of the error chain names the
// rename target, and the folder stays.
TEST_F(CartellaAggiornamenti, RinominaImpeditaLasciaIlVecchioFile) {
    // A folder in the way of the target: the rename fails and says where.
    fs::create_directories(file_ultimo(dati) / "dentro");
    const auto r = scrivi_ultimo(dati, Ultimo{"riuscito", "1.0.46", "1.0.47", "q", std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().catena().front(), "rinomino in " + file_ultimo(dati).string());
    EXPECT_TRUE(fs::is_directory(file_ultimo(dati)));
    // A temporary file left over is simply replaced by the next write.
    prova::scrivi(dati / "aggiornamenti" / "pendente.tmp", "avanzo");
    Pendente p{"1.0.46", "1.0.47", "/m.msi", std::nullopt, 5, std::nullopt, std::nullopt};
    ASSERT_TRUE(scrivi_pendente(dati, p));
    EXPECT_EQ(leggi_pendente(dati), p);
}

TEST_F(CartellaAggiornamenti, CartellaNonCreabile) {
    // A plain file at dati blocks creating dati/aggiornamenti, and the error names the folder it
    // tried to create.
    prova::scrivi(dati, "un file dove va la cartella");
    const auto r = scrivi_stato(dati, Stato{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().catena().front(), "creo " + (dati / "aggiornamenti").string());
}

TEST_F(CartellaAggiornamenti, RotazioneDelRegistroDiMsiexec) {
    // With no current log, the rotation does nothing and creates nothing.
    ruota_registro_msiexec(dati, "1.0.47");  // nothing there: nothing happens
    EXPECT_FALSE(fs::exists(registro_msiexec_precedente(dati, "1.0.47")));
    prova::scrivi(registro_msiexec(dati, "1.0.47"), "nuovo");
    prova::scrivi(registro_msiexec_precedente(dati, "1.0.47"), "vecchio");
    // The current log replaces the previous one, and the current name is then free.
    ruota_registro_msiexec(dati, "1.0.47");
    EXPECT_FALSE(fs::exists(registro_msiexec(dati, "1.0.47")));
    EXPECT_EQ(prova::leggi(registro_msiexec_precedente(dati, "1.0.47")), "nuovo");
}

TEST_F(CartellaAggiornamenti, PotaturaDellaCache) {
    const fs::path cache = cartella_cache(dati);
    for (const char* n : {"1.0.44.msi", "1.0.45.msi", "1.0.46.msi", "1.0.47.msi", "1.0.40.MSI", "vecchio.msi", "1.0.msi", "1.0.43.txt"})
        prova::scrivi(cache / n, "x");
    // Only lower-case x.y.z.msi names count. 1.0.47 is kept as requested, and the newest of the
    // rest, 1.0.46, also stays. The older 1.0.45 and 1.0.44 go and are returned newest first,
    // while the other names are untouched.
    EXPECT_EQ(pota_cache(cache, {"1.0.47"}), (std::vector<std::string>{"1.0.45", "1.0.44"}));
    std::vector<std::string> restano;
    for (const auto& e : fs::directory_iterator(cache)) restano.push_back(e.path().filename().string());
    std::sort(restano.begin(), restano.end());
    EXPECT_EQ(restano, (std::vector<std::string>{"1.0.40.MSI", "1.0.43.txt", "1.0.46.msi", "1.0.47.msi", "1.0.msi", "vecchio.msi"}));
    // A cache folder that does not exist prunes nothing and returns an empty list.
    EXPECT_TRUE(pota_cache(cartella.percorso() / "manca", {}).empty());
}

// The agent and the watchdog write stato.json at the same time: readers always find a whole file.
TEST_F(CartellaAggiornamenti, DueProcessiScrivonoStatoELettoriVedonoSempreUnFileIntero) {
    ASSERT_TRUE(scrivi_stato(dati, Stato{}));
    std::vector<pid_t> figli;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int falliti = 0;
            for (int i = 0; i < 300; ++i) {
                Stato s;
                // A large record, so that a write takes long enough to be caught half done.
                for (int k = 0; k < 40; ++k) s.impronte["v" + std::to_string(p) + "." + std::to_string(k)] = std::string(64, 'a');
                if (!scrivi_stato(dati, s)) ++falliti;
            }
            ::_exit(falliti == 0 ? 0 : 1);
        }
        figli.push_back(pid);
    }
    int rotti = 0;
    std::vector<int> esiti(figli.size(), -1);
    // The parent reads with no sleep to raise the chance of catching a half-written file. It stops
    // once both children have been reaped.
    for (std::size_t finiti = 0; finiti < figli.size();) {
        const auto testo = leggi_tutto(file_stato(dati));
        if (!testo || !stato_da_testo(*testo)) ++rotti;
        for (std::size_t i = 0; i < figli.size(); ++i)
            if (esiti[i] == -1 && ::waitpid(figli[i], &esiti[i], WNOHANG) == figli[i]) ++finiti;
    }
    // Each child exits 1 if even one write failed, so concurrent writers must not make each other
    // fail.
    EXPECT_EQ(esiti, std::vector<int>(figli.size(), 0)) << "un processo non ha potuto scrivere stato.json";
    EXPECT_EQ(rotti, 0);
}

// Read, merge and write under one lock: two processes adding their own entries lose none.
TEST_F(CartellaAggiornamenti, DueProcessiAggiornanoStatoSenzaPerdereNiente) {
    constexpr int VOCI = 100;
    std::vector<pid_t> figli;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int falliti = 0;
            for (int i = 0; i < VOCI; ++i)
                if (!aggiorna_stato(dati, [&](Stato& s) { s.impronte[std::to_string(p) + "." + std::to_string(i)] = "x"; }))
                    ++falliti;
            ::_exit(falliti == 0 ? 0 : 1);
        }
        figli.push_back(pid);
    }
    for (auto pid : figli) {
        int esito = -1;
        ::waitpid(pid, &esito, 0);
        EXPECT_EQ(esito, 0);
    }
    // All 2 × 100 keys must survive, which holds only if read, merge and write happen under one
    // lock.
    EXPECT_EQ(leggi_stato(dati)->impronte.size(), 2u * VOCI);
    EXPECT_FALSE(fs::exists(dati / "aggiornamenti" / "stato.tmp"));
}

TEST(Tempo, TestiDellOra) {
    // 0 is the epoch, and 951782400000 ms lands on a leap day. UINT64_MAX is clamped to the last
    // millisecond of year 9999.
    EXPECT_EQ(ora_iso(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(ora_iso(951'782'400'000), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(ora_iso(UINT64_MAX), "9999-12-31T23:59:59.999Z");
}

}  // namespace
