/*
 * Exercises the received-files worker: cleaning of paths sent by the page, the per-batch sequence
 * driven by ricevuti::gestisci, and removal of old batch folders. A fixture supplies the
 * destination callbacks and records every reply, clipboard request and folder open, so each case
 * can check what left the worker. A batch is announced with Lotto (folders to create, root
 * entries), files are written by Inizio, any number of Parte and then Fine, and Chiudi answers a
 * request id with the batch folder and whether the roots reached the clipboard. File-size limits
 * and symlinks show that failed writes are reported and that links leading out are not followed.
 */
#include <tolva_darevuv/ricevuti.hpp>

#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>
#include <utime.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "banco.hpp"

namespace {

using namespace tolva_darevuv;
namespace fs = std::filesystem;
using A = ponte::AzioneFileDalPc;

TEST(Ricevuti, PercorsiDellaPagina) {
    // Leading spaces and tabs and trailing dots and spaces are trimmed, but a tab inside a name
    // refuses it. Empty, absolute, trailing-slash, double-slash, parent, backslash, drive and ?
    // paths are refused. Reserved device names are refused with or without an extension, while
    // longer names that only start with one (console, COM10, nul1) pass.
    const std::pair<std::string, std::optional<std::string>> casi[] = {
        {"a/b.txt", "a/b.txt"},
        {"  nome.txt. . ", "nome.txt"},
        {"\tnome.txt", "nome.txt"},
        {"a\tb", std::nullopt},
        {"", std::nullopt},
        {"/a", std::nullopt},
        {"a/", std::nullopt},
        {"a//b", std::nullopt},
        {"..", std::nullopt},
        {"../x", std::nullopt},
        {"a\\b", std::nullopt},
        {"C:/x", std::nullopt},
        {"x?.txt", std::nullopt},
        {"con", std::nullopt},
        {"Con.txt", std::nullopt},
        {"lpt1.log", std::nullopt},
        {"COM0", std::nullopt},
        {"console.txt", "console.txt"},
        {"COM10", "COM10"},
        {"nul1", "nul1"},
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(256, 'a'), std::nullopt},
        {std::string(253, 'a') + "\xC3\xA8", std::string(253, 'a') + "\xC3\xA8"},
        {std::string(254, 'a') + "\xC3\xA8", std::nullopt},
    };
    for (const auto& [testo, atteso] : casi) {
        auto r = ricevuti::ripulisci_percorso(testo);
        // Converting to an optional string lets a refusal and an accepted path be compared in one
        // expression.
        EXPECT_EQ(r ? std::optional(r->string()) : std::nullopt, atteso) << testo;
    }
}

// Each case gets its own temporary parent. The receive folder path under it is not created by the
// fixture, so whether the worker creates it can be observed.
class Lotti : public ::testing::Test {
protected:
    void SetUp() override {
        std::string modello = (fs::temp_directory_path() / "ricevuti-XXXXXX").string();
        // mkdtemp fills the XXXXXX in place, hence the writable buffer. Only the parent is
        // created, and Dal PC is left to the worker.
        cartella_ = fs::path(::mkdtemp(modello.data())) / "Dal PC";
        // Every reply is parsed back into JSON so cases can index into it.
        d_.rispondi = [this](std::string t) { risposte_.push_back(nlohmann::json::parse(t)); };
        // Records each clipboard request and fails on an empty list, so the worker's handling of a
        // failed copy can be exercised.
        d_.negli_appunti = [this](const std::vector<fs::path>& p) -> comune::Risultato<void> {
            appunti_.push_back(p);
            if (p.empty()) return comune::fallisce("niente da mettere negli appunti");
            return {};
        };
        d_.apri_cartella = [this](const fs::path& p) { aperte_.push_back(p); };
    }
    // Removing the parent also removes the receive folder, any link placed at its name, and
    // everything written under it.
    void TearDown() override { fs::remove_all(cartella_.parent_path()); }

    // Every action goes through gestisci with the same batch map, so state carries across calls
    // within a case.
    void manda(std::uint32_t lotto, A azione) { ricevuti::gestisci(cartella_, lotti_, {lotto, std::move(azione)}, d_); }
    // at() throws for an unknown batch, so a case fails loudly if the worker never recorded it.
    fs::path cartella_lotto(std::uint32_t lotto) { return lotti_.at(lotto).cartella; }

    fs::path cartella_;
    ricevuti::Lotti lotti_;
    ricevuti::Destinazione d_;
    std::vector<nlohmann::json> risposte_;
    std::vector<std::vector<fs::path>> appunti_;
    std::vector<fs::path> aperte_;
};

TEST_F(Lotti, UnLottoScrittoPezzoPerPezzoVaNegliAppunti) {
    // Lotto creates dir/sotto but not ../fuori, which would lead out of the batch folder.
    manda(5, {A::Lotto{{"dir/sotto", "../fuori"}, {"a.bin", "dir", "manca.txt", "../x"}}});
    const auto cartella = cartella_lotto(5);
    EXPECT_EQ(cartella.parent_path(), cartella_);
    // The batch folder sits directly in the receive folder, and its name ends in -5, the batch
    // number.
    EXPECT_TRUE(cartella.filename().string().ends_with("-5"));
    EXPECT_TRUE(fs::is_directory(cartella / "dir" / "sotto"));
    EXPECT_FALSE(fs::exists(cartella_ / "fuori"));

    manda(5, {A::Parte{"perso"}});  // no file open yet: dropped
    manda(5, {A::Inizio{"a.bin"}});
    std::string tutti;
    // All 256 byte values, split across two Parte at offset 100, check that binary data and chunk
    // boundaries survive.
    for (int i = 0; i < 256; ++i) tutti += static_cast<char>(i);
    manda(5, {A::Parte{tutti.substr(0, 100)}});
    manda(5, {A::Parte{tutti.substr(100)}});
    manda(5, {A::Fine{}});
    manda(5, {A::Inizio{"dir/b.txt"}});
    manda(5, {A::Parte{"ciao"}});
    manda(5, {A::Inizio{"dir/b.txt"}});  // the same path again empties it
    manda(5, {A::Parte{"bis"}});
    // Chiudi answers request 42. Only a.bin and dir go to the clipboard: manca.txt was never sent
    // and ../x cannot be cleaned, so neither is included.
    manda(5, {A::Chiudi{42}});

    EXPECT_EQ(banco::leggi(cartella / "a.bin"), tutti);
    // Only bis remains, because the second Inizio of the same path truncated ciao.
    EXPECT_EQ(banco::leggi(cartella / "dir" / "b.txt"), "bis");
    ASSERT_EQ(appunti_.size(), 1u);
    EXPECT_EQ(appunti_[0], (std::vector<fs::path>{cartella / "a.bin", cartella / "dir"}));
    ASSERT_EQ(risposte_.size(), 1u);
    // The exact dump shows there is no falliti key when nothing failed.
    EXPECT_EQ(risposte_[0].dump(),
              nlohmann::json({{"id", 42}, {"risposta", {{"appunti", true}, {"cartella", cartella.string()}}}}).dump());

    // The batch stays known after it closed: opened again, closed again.
    manda(5, {A::Apri{}});
    EXPECT_EQ(aperte_, std::vector<fs::path>{cartella});
    manda(5, {A::Chiudi{43}});
    EXPECT_EQ(risposte_.size(), 2u);
}

TEST_F(Lotti, LottiSconosciutiERadiciAssenti) {
    // Actions for a batch that was never announced: only Chiudi gets a reply, a refusal, while
    // Inizio and Apri are dropped without a word.
    manda(9, {A::Chiudi{1}});
    manda(9, {A::Inizio{"x"}});
    manda(9, {A::Apri{}});
    ASSERT_EQ(risposte_.size(), 1u);
    EXPECT_EQ(risposte_[0].dump(), R"({"id":1,"rifiuto":"lotto sconosciuto"})");
    EXPECT_TRUE(aperte_.empty());
    // Nothing so far has created the receive folder.
    EXPECT_FALSE(fs::exists(cartella_));

    manda(1, {A::Lotto{{}, {}}});
    manda(1, {A::Chiudi{2}});
    // A batch with no roots closes with appunti false.
    EXPECT_EQ(risposte_[1]["risposta"]["appunti"], false);
}

TEST_F(Lotti, UnFileNonScrittoNonVaNegliAppuntiComeIntero) {
    // d is both a created folder and a root, so the roots mix a file and a folder.
    manda(2, {A::Lotto{{"d"}, {"ok.txt", "d"}}});
    manda(2, {A::Inizio{"ok.txt"}});
    manda(2, {A::Parte{"bene"}});
    manda(2, {A::Fine{}});
    // "d" is a folder: the file cannot be created, its pieces are lost.
    manda(2, {A::Inizio{"d"}});
    manda(2, {A::Parte{"perso"}});
    // A name that cannot be cleaned never reaches the disk either.
    manda(2, {A::Inizio{"../fuori.txt"}});
    manda(2, {A::Parte{"perso anche questo"}});
    manda(2, {A::Chiudi{7}});
    // One failed file is enough to keep the whole batch off the clipboard, even though ok.txt was
    // written whole.
    EXPECT_TRUE(appunti_.empty());
    ASSERT_EQ(risposte_.size(), 1u);
    EXPECT_EQ(risposte_[0]["risposta"]["appunti"], false);
    // falliti lists the failed paths in the order they were started, exactly as the page sent
    // them, uncleaned.
    EXPECT_EQ(risposte_[0]["risposta"]["falliti"], nlohmann::json::array({"d", "../fuori.txt"}));
}

TEST_F(Lotti, UnaScritturaCheFallisceLasciaIlLottoNonIntero) {
    manda(4, {A::Lotto{{}, {"grande.bin"}}});
    manda(4, {A::Inizio{"grande.bin"}});
    // A file-size limit of 8 bytes for this process: the system refuses the rest (EFBIG).
    rlimit prima{};
    // The current limit is saved so it can be restored right after the write.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &prima), 0);
    // Ignoring SIGXFSZ makes the oversized write fail with an error instead of ending the process.
    const auto segnale = std::signal(SIGXFSZ, SIG_IGN);
    rlimit stretto = prima;
    stretto.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &stretto), 0);
    // Only the first 8 of the 16 bytes land on disk.
    manda(4, {A::Parte{"0123456789abcdef"}});
    ::setrlimit(RLIMIT_FSIZE, &prima);
    // The limit and the signal handler are restored before Fine, so the rest of the case runs
    // unrestricted.
    std::signal(SIGXFSZ, segnale);
    manda(4, {A::Fine{}});
    manda(4, {A::Chiudi{8}});
    EXPECT_EQ(banco::leggi(cartella_lotto(4) / "grande.bin"), "01234567");
    EXPECT_TRUE(appunti_.empty());
    ASSERT_EQ(risposte_.size(), 1u);
    EXPECT_EQ(risposte_[0]["risposta"]["appunti"], false);
    // A file cut short counts as failed even though Inizio and Fine both succeeded.
    EXPECT_EQ(risposte_[0]["risposta"]["falliti"], nlohmann::json::array({"grande.bin"}));
}

// Only folders named like the worker's batches and older than the cutoff are removed. A folder 8
// days old goes with its contents, one 6 days old stays, and an old folder with another name or an
// old plain file is left alone.
TEST_F(Lotti, LaPuliziaTogliesoloCartelleVecchie) {
    fs::create_directories(cartella_ / "1700000000-1" / "dentro");
    banco::scrivi(cartella_ / "1700000000-1" / "dentro" / "f.txt", "x");
    fs::create_directories(cartella_ / "1700000000-2");
    fs::create_directories(cartella_ / "vecchia");  // not a name the worker gives
    banco::scrivi(cartella_ / "file-vecchio", "x");
    // The same instant is passed to pulisci_vecchi, so the ages above are exact.
    const auto adesso = fs::file_time_type::clock::now();
    fs::last_write_time(cartella_ / "1700000000-1", adesso - std::chrono::hours(24 * 8));
    fs::last_write_time(cartella_ / "1700000000-2", adesso - std::chrono::hours(24 * 6));
    fs::last_write_time(cartella_ / "vecchia", adesso - std::chrono::hours(24 * 8));
    fs::last_write_time(cartella_ / "file-vecchio", adesso - std::chrono::hours(24 * 8));
    ricevuti::pulisci_vecchi(cartella_, adesso);
    EXPECT_FALSE(fs::exists(cartella_ / "1700000000-1"));
    EXPECT_TRUE(fs::exists(cartella_ / "1700000000-2"));
    EXPECT_TRUE(fs::exists(cartella_ / "vecchia"));
    EXPECT_TRUE(fs::exists(cartella_ / "file-vecchio"));
}

// A link at the receive folder, or inside an old batch, leads out of the application's folder:
// the clean-up follows neither, and a new batch is not written through it.
TEST_F(Lotti, UnCollegamentoNonSiSegue) {
    // altrove is a sibling of the receive folder, outside it.
    const fs::path fuori = cartella_.parent_path() / "altrove";
    const auto vecchio = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
    const auto prepara_fuori = [&] {
        fs::create_directories(fuori / "1700000000-1" / "dentro");
        banco::scrivi(fuori / "1700000000-1" / "dentro" / "caro.txt", "da tenere");
        banco::scrivi(fuori / "1700000000-1" / "caro.txt", "da tenere");
        fs::last_write_time(fuori / "1700000000-1", vecchio);
    };
    prepara_fuori();
    // The receive folder itself becomes a link to altrove, whose batch-named folder is old enough
    // to be removed.
    fs::create_directory_symlink(fuori, cartella_);
    ricevuti::pulisci_vecchi(cartella_, fs::file_time_type::clock::now());
    EXPECT_EQ(banco::leggi(fuori / "1700000000-1" / "dentro" / "caro.txt"), "da tenere");
    EXPECT_EQ(banco::leggi(fuori / "1700000000-1" / "caro.txt"), "da tenere");

    manda(3, {A::Lotto{{}, {"a.txt"}}});
    // A new batch is refused as well: lotti_ gets no entry, and altrove still holds only its one
    // folder.
    EXPECT_TRUE(lotti_.empty()) << "no batch through the link";
    EXPECT_EQ(std::distance(fs::directory_iterator(fuori), fs::directory_iterator()), 1);

    // Inside an old batch of the application's own folder, a link to a folder outside: the
    // batch's own files go, the link and what it points to stay.
    fs::remove(cartella_);
    fs::create_directories(cartella_ / "1700000000-7");
    fs::create_directory_symlink(fuori / "1700000000-1", cartella_ / "1700000000-7" / "collegata");
    banco::scrivi(cartella_ / "1700000000-7" / "mio.txt", "x");
    fs::last_write_time(cartella_ / "1700000000-7", vecchio);
    ricevuti::pulisci_vecchi(cartella_, fs::file_time_type::clock::now());
    // The batch's own file is removed, but the files reached through the link inside it are kept.
    EXPECT_FALSE(fs::exists(cartella_ / "1700000000-7" / "mio.txt"));
    EXPECT_EQ(banco::leggi(fuori / "1700000000-1" / "dentro" / "caro.txt"), "da tenere");
    EXPECT_EQ(banco::leggi(fuori / "1700000000-1" / "caro.txt"), "da tenere");
}

}  // namespace
