// The watchdog's log file: its line form, the halving past 1 MiB, and the folder it creates.
#include <gtest/gtest.h>

#include <sorveglianza/registro.hpp>

#include "pacchetti_prova.hpp"

namespace {

namespace fs = std::filesystem;
using sorveglia::Registro;

TEST(Registro, RigheEDimezzamento) {
    CartellaProva cartella;
    const fs::path log = cartella.percorso() / "aggiornamenti" / "sorveglianza.log";
    const Registro r(log, false, [] { return std::uint64_t{0}; });
    r.scrivi("prima");  // creates the folder
    EXPECT_EQ(prova::leggi(log), "1970-01-01T00:00:00.000Z sorveglianza: prima\n");

    const std::string riga = "1970-01-01T00:00:00.000Z sorveglianza: nuova\n";
    const std::string nota = "1970-01-01T00:00:00.000Z sorveglianza: [il registro passava 1 MB: la meta' piu' vecchia e' stata tolta]\n";
    // Exactly the limit stays whole.
    std::string pieno(sorveglia::LIMITE_REGISTRO, 'a');
    prova::scrivi(log, pieno);
    r.scrivi("nuova");
    EXPECT_EQ(prova::leggi(log), pieno + riga);

    // One byte more: cut after the first line feed from the middle on.
    std::string oltre(sorveglia::LIMITE_REGISTRO + 1, 'b');
    oltre[sorveglia::LIMITE_REGISTRO / 2 + 10] = '\n';
    prova::scrivi(log, oltre);
    r.scrivi("nuova");
    EXPECT_EQ(prova::leggi(log), nota + oltre.substr(sorveglia::LIMITE_REGISTRO / 2 + 11) + riga);

    // No line feed in the second half: cut at exactly half.
    std::string senza(sorveglia::LIMITE_REGISTRO + 3, 'c');
    senza[10] = '\n';
    prova::scrivi(log, senza);
    r.scrivi("nuova");
    EXPECT_EQ(prova::leggi(log), nota + senza.substr(senza.size() / 2) + riga);
}

TEST(Registro, UnFileCheNonSiScriveNonFermaNiente) {
    CartellaProva cartella;
    prova::scrivi(cartella.percorso() / "aggiornamenti", "un file al posto della cartella");
    const Registro r(cartella.percorso() / "aggiornamenti" / "sorveglianza.log", true, [] { return std::uint64_t{0}; });
    testing::internal::CaptureStderr();
    r.scrivi("va solo su stderr");
    r.scrivi("e anche questa");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "1970-01-01T00:00:00.000Z sorveglianza: va solo su stderr\n"
              "1970-01-01T00:00:00.000Z sorveglianza: e anche questa\n");
    EXPECT_TRUE(fs::is_regular_file(cartella.percorso() / "aggiornamenti")) << "the file in the way is left alone";
}

}  // namespace
