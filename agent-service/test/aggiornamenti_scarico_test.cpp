// Package download from the HTTPS release double: the package exists only when whole and right.
#include <csignal>

#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tolva_agent/aggiornamenti/scarico.hpp>

#include "aggiornamenti_prova.hpp"

namespace {

using namespace tolva_agent::aggiornamenti;
namespace fs = std::filesystem;

// Fixture with the HTTPS release double and a client trusting its authority. The package is
// 200'004 bytes: 200'000 'p' followed by "fine".
class Scarico : public prova_agg::Macchina {
protected:
    rilasci::RilasciFinti doppio;
    std::shared_ptr<cloud_link::http::ClientHttp> http = prova_agg::http_per(doppio);
    const std::string pacchetto = std::string(200'000, 'p') + "fine";
    fs::path destinazione = dati / "scaricati" / "1.0.48.msi";

    // An empty `sha` stands for the package's real SHA-256, so most cases only vary the size.
    VoceFile voce(std::uint64_t size, std::string sha = {}) const {
        return {"1.0.48.msi", doppio.indirizzo() + "/p.msi", sha.empty() ? rilasci::sha256_esadecimale(pacchetto) : sha, size};
    }
    // The download writes to "<name>.parte" beside the destination. Every test checks it is gone,
    // on success and on failure alike.
    bool parte_rimasta() const { return fs::exists(destinazione.parent_path() / "1.0.48.msi.parte"); }
};

TEST_F(Scarico, LunghezzeEImpronte) {
    struct Caso {
        const char* nome;
        rilasci::Risposta risposta;
        std::uint64_t size;
        std::string sha;
        std::string atteso;  // kind, or "" for success
    };
    // With no declared length, only the byte count against the entry's size can catch a wrong
    // body.
    const auto senza_lunghezza = [&](std::string corpo) {
        rilasci::Risposta r = rilasci::Risposta::di(200, std::move(corpo));
        r.lunghezza.reset();
        return r;
    };
    const std::uint64_t n = pacchetto.size();
    std::vector<Caso> casi;
    casi.push_back({"esatto", rilasci::Risposta::di(200, pacchetto), n, {}, ""});
    casi.push_back({"senza lunghezza", senza_lunghezza(pacchetto), n, {}, ""});
    casi.push_back({"un byte in piu'", senza_lunghezza(pacchetto + "x"), n, {}, "troppi_byte"});
    casi.push_back({"un byte in meno", senza_lunghezza(pacchetto.substr(1)), n, {}, "troncato"});
    rilasci::Risposta tagliata = rilasci::Risposta::di(200, pacchetto);
    // The declared length is right but the connection closes one byte early. The message reads
    // "sono arrivati 200003 byte dei 200004 promessi".
    tagliata.manda_solo = n - 1;
    casi.push_back({"lunghezza giusta, chiuso un byte prima", tagliata, n, {}, "troncato"});
    // The declared length differs from the entry's size, which is its own kind, distinct from a
    // body that runs long or short.
    casi.push_back({"lunghezza dichiarata diversa", rilasci::Risposta::di(200, pacchetto + "x"), n, {}, "lunghezza_diversa"});
    casi.push_back({"impronta diversa", rilasci::Risposta::di(200, pacchetto), n, std::string(64, '0'), "impronta_diversa"});
    casi.push_back({"stato 503", rilasci::Risposta::di(503, "no"), n, {}, "stato_http"});
    for (auto& c : casi) {
        SCOPED_TRACE(c.nome);
        // Each case starts from no folder, so a previous case's finished package cannot hide a
        // failure.
        fs::remove_all(destinazione.parent_path());
        doppio.metti("/p.msi", c.risposta);
        std::vector<std::uint64_t> visti;
        // The callback gets (done, total). Total is always the entry's size; on success, done
        // never decreases and ends at n.
        const auto guaio = scarico::scarica(*http, voce(c.size, c.sha), destinazione, [&](std::uint64_t f, std::uint64_t t) {
            EXPECT_EQ(t, c.size);
            visti.push_back(f);
        });
        EXPECT_FALSE(parte_rimasta());
        if (c.atteso.empty()) {
            ASSERT_FALSE(guaio) << guaio->testo();
            EXPECT_EQ(prova_agg::leggi(destinazione), pacchetto);
            ASSERT_FALSE(visti.empty());
            EXPECT_EQ(visti.back(), n);
            EXPECT_TRUE(std::is_sorted(visti.begin(), visti.end()));
        } else {
            ASSERT_TRUE(guaio);
            EXPECT_EQ(guaio->nome(), c.atteso) << guaio->testo();
            EXPECT_FALSE(fs::exists(destinazione));
            if (c.atteso == "troncato") EXPECT_EQ(guaio->testo(), fmt::format("sono arrivati {} byte dei {} promessi", n - 1, n));
        }
    }
}

// An existing file at the destination is not replaced by a package with the wrong hash. The error
// names both hashes and counts as the package's fault.
TEST_F(Scarico, UnPacchettoCheCeGiaResta) {
    prova_agg::scrivi(destinazione, "vecchio");
    doppio.metti("/p.msi", rilasci::Risposta::di(200, pacchetto));
    const auto guaio = scarico::scarica(*http, voce(pacchetto.size(), std::string(64, '1')), destinazione, {});
    ASSERT_TRUE(guaio);
    EXPECT_EQ(guaio->testo(), "l'impronta e' " + rilasci::sha256_esadecimale(pacchetto) + " e il manifest diceva " + std::string(64, '1'));
    EXPECT_TRUE(guaio->del_pacchetto());
    EXPECT_EQ(prova_agg::leggi(destinazione), "vecchio");
}

TEST_F(Scarico, IlTettoSenzaRichiesta) {
    // One byte over the cap is refused before any request is made.
    const auto guaio = scarico::scarica(*http, voce(scarico::TETTO + 1), destinazione, {});
    ASSERT_TRUE(guaio);
    EXPECT_EQ(guaio->testo(), "il pacchetto e' di 314572801 byte, oltre il tetto di 314572800");
    EXPECT_TRUE(doppio.richieste().empty());
    // Exactly the cap is asked for (the double then answers something shorter).
    doppio.metti("/p.msi", rilasci::Risposta::di(200, "x"));
    // Exactly the cap is requested. The double answers with one byte under a declared length of
    // one, which gives lunghezza_diversa.
    EXPECT_EQ(scarico::scarica(*http, voce(scarico::TETTO), destinazione, {})->nome(), "lunghezza_diversa");
}

// The temporary is the download's own file: a link planted at its name is neither followed nor
// written through, and leftovers of a download cut off by the end of the process go at start.
TEST_F(Scarico, IlTemporaneoNonSegueCollegamenti) {
    const fs::path fuori = dati / "fuori.txt";
    prova_agg::scrivi(fuori, "di un altro");
    fs::create_directories(destinazione.parent_path());
    // A symlink planted at the temporary's name to a file outside the folder. The download still
    // succeeds, leaves the outside file untouched, and produces a regular file.
    fs::create_symlink(fuori, destinazione.parent_path() / "1.0.48.msi.parte");
    doppio.metti("/p.msi", rilasci::Risposta::di(200, pacchetto));
    const auto guaio = scarico::scarica(*http, voce(pacchetto.size()), destinazione, {});
    ASSERT_FALSE(guaio) << guaio->testo();
    EXPECT_EQ(prova_agg::leggi(destinazione), pacchetto);
    EXPECT_EQ(prova_agg::leggi(fuori), "di un altro");
    EXPECT_FALSE(fs::is_symlink(destinazione));

    const fs::path cartella = destinazione.parent_path();
    prova_agg::scrivi(cartella / "1.0.49.msi.parte", "a meta'");
    fs::create_symlink(fuori, cartella / "1.0.50.msi.parte");
    // Every ".parte" entry goes, a leftover file or a symlink, without touching the link's target.
    // Only the finished package stays.
    scarico::togli_avanzi(cartella);
    std::vector<std::string> restano;
    for (const auto& v : fs::directory_iterator(cartella)) restano.push_back(v.path().filename().string());
    EXPECT_EQ(restano, std::vector<std::string>{"1.0.48.msi"});
    EXPECT_EQ(prova_agg::leggi(fuori), "di un altro");
    scarico::togli_avanzi(dati / "non-c-e");  // a missing folder is nothing to do
}

// A disk that refuses the bytes midway (here a file size limit) stops the download with the write's
// error: the reader is not left waiting for the writer, and no temporary stays.
TEST_F(Scarico, UnaScritturaRifiutataEUnGuasto) {
    // Many more blocks than the writer holds, so that the reader is waiting when the writer fails.
    const std::string grande(4 << 20, 'g');
    // 4 MiB is far more than the 100'000-byte limit set below.
    doppio.metti("/p.msi", rilasci::Risposta::di(200, grande));
    rlimit prima{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &prima), 0);
    // SIGXFSZ is ignored so that going past the size limit makes the write return an error instead
    // of ending the process.
    const auto segnale = std::signal(SIGXFSZ, SIG_IGN);
    rlimit stretto = prima;
    stretto.rlim_cur = 100'000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &stretto), 0);
    const auto guaio = scarico::scarica(*http, {"1.0.48.msi", doppio.indirizzo() + "/p.msi", rilasci::sha256_esadecimale(grande), grande.size()},
                                        destinazione, {});
    // The limit and the signal are restored before any assertion, so a failing check cannot leave
    // later tests under the lowered limit.
    setrlimit(RLIMIT_FSIZE, &prima);
    std::signal(SIGXFSZ, segnale);
    ASSERT_TRUE(guaio);
    EXPECT_EQ(guaio->nome(), "guasto");
    // The write error names the temporary file, and neither the temporary nor the destination
    // remains.
    EXPECT_TRUE(guaio->testo().starts_with("scrivo in " + (destinazione.parent_path() / "1.0.48.msi.parte").string() + ": "))
        << guaio->testo();
    EXPECT_FALSE(parte_rimasta());
    EXPECT_FALSE(fs::exists(destinazione));
}

TEST(Impronta, FileVuotoEMancante) {
    CartellaProva c;
    prova_agg::scrivi(c.percorso() / "vuoto", "");
    // An empty file hashes to the standard SHA-256 of empty input. A missing file gives no value
    // instead of a hash.
    EXPECT_EQ(*scarico::impronta_file(c.percorso() / "vuoto"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(scarico::impronta_file(c.percorso() / "manca"));
}

}  // namespace
