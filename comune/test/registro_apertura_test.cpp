// The daily file when its file cannot be opened: said once on standard error for each failure,
// not once per line, and written again as soon as a file opens.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <comune/registro.hpp>

#include "cartella_prova.hpp"
#include "registro_prova.hpp"

namespace {

namespace r = comune::registro;
namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

std::string leggi(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::size_t quante(const std::string& testo, const std::string& parte) {
    std::size_t n = 0;
    for (auto i = testo.find(parte); i != std::string::npos; i = testo.find(parte, i + 1)) ++n;
    return n;
}

TEST(RegistroApertura, UnFileCheNonSiApreEDettoUnaVoltaPerGuasto) {
    CartellaProva dir;
    const system_clock::time_point ieri{seconds(951'782'399)}, oggi{seconds(951'782'400)};
    std::mutex m;
    std::set<std::string> negati{"x.log.2000-02-28"};
    const r::ApriFile apri = [&](const fs::path& p) -> comune::Risultato<r::ScriviFile> {
        std::lock_guard g(m);
        if (negati.contains(p.filename().string())) return std::unexpected(comune::Errore("negato"));
        return registro_prova::apri_in_coda(p);
    };
    const std::string detto_ieri = "registro: il file " + (dir / "x.log.2000-02-28").string() + " non si apre (negato)";

    testing::internal::CaptureStderr();
    {
        r::FileGiornaliero file(dir.percorso(), "x.log", apri);
        for (int giro = 0; giro < 3; ++giro) {
            for (int i = 0; i < 50; ++i) file.scrivi("persa", ieri);
            file.svuota();
        }
        // Another name opens: its lines are written.
        file.scrivi("di oggi", oggi);
        file.svuota();
        // The failing name again, after a file opened: a new failure, said again.
        file.scrivi("persa", ieri);
        file.svuota();
        // Once it opens, its lines are written again.
        {
            std::lock_guard g(m);
            negati.clear();
        }
        file.scrivi("ritrovata", ieri);
        file.svuota();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quante(err, detto_ieri), 2u) << err;
    EXPECT_EQ(quante(err, "registro: il file "), 2u) << err;
    EXPECT_EQ(leggi(dir / "x.log.2000-02-29"), "di oggi\n");
    EXPECT_EQ(leggi(dir / "x.log.2000-02-28"), "ritrovata\n");
}

}  // namespace
