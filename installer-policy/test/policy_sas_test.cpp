/*
 * Drives save-and-set and restore end to end through the built tool, with TOLVA_REGISTRO
 * redirecting the registry store into a fresh test folder for each test. The fixture reads and
 * writes keys directly through the platform registry layer, so each test can set up a machine
 * state, run a command, and check both the printed lines and the values left behind. Further tests
 * break the store on disk: they replace a key's valori.json with a FIFO, a folder or a self-link,
 * or make a key folder read-only for another user. In each case the tool must fail or report the
 * problem rather than treat the value as absent.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include <piattaforma/file.hpp>

#include <piattaforma/registro_win.hpp>
#include <tolva_policy/policy_sas.hpp>

#include "cartella_prova.hpp"
#include "esegui.hpp"

namespace reg = piattaforma::registro;
using reg::Chiave;
using reg::Radice;

namespace {

const std::string POLICY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
const std::string PRODOTTO = "SOFTWARE\\Tolva Darevuv";

class PolicySas : public ::testing::Test {
protected:
    // Set in SetUp, so every process the test forks uses this fixture's folder.
    void SetUp() override { setenv("TOLVA_REGISTRO", (dir / "registro").c_str(), 1); }
    Uscita esegui(const std::string& comando) { return esegui_policy({comando}, dir.percorso()); }

    // Creates the key if it is missing, so a test can seed a value in a key that does not exist
    // yet.
    void metti(const std::string& chiave, const std::string& nome, const reg::Valore& v) {
        ASSERT_TRUE(Chiave::crea(Radice::HKLM, chiave, reg::KEY_SET_VALUE)->scrivi(nome, v));
    }
    // Returns nothing when either the key or the value is missing.
    std::optional<reg::Valore> valore(const std::string& chiave, const std::string& nome) {
        auto k = Chiave::apri(Radice::HKLM, chiave, reg::KEY_QUERY_VALUE);
        if (!k) return std::nullopt;
        auto v = k->leggi(nome);
        return v ? std::optional(*v) : std::nullopt;
    }
    std::optional<std::uint32_t> policy() {
        auto v = valore(POLICY, "SoftwareSASGeneration");
        // std::get throws if the stored type differs, which fails the test.
        return v ? std::optional(std::get<std::uint32_t>(v->dati)) : std::nullopt;
    }
    std::optional<std::string> salvato() {
        auto v = valore(PRODOTTO, "SoftwareSASGeneration.previous");
        return v ? std::optional(std::get<std::string>(v->dati)) : std::nullopt;
    }
    bool c_e_prodotto() { return Chiave::apri(Radice::HKLM, PRODOTTO, reg::KEY_QUERY_VALUE).has_value(); }

    CartellaProva dir;
};

}  // namespace

TEST_F(PolicySas, SenzaPolicySalvaAssenteEPoiRestoreCancella) {
    auto u = esegui("save-and-set");
    EXPECT_EQ(u.codice, 0) << u.err;
    EXPECT_EQ(u.out,
              "tolva-policy: SoftwareSASGeneration valeva \"assente\", messo da parte\n"
              "tolva-policy: SoftwareSASGeneration ora vale 1: un servizio può mandare Ctrl+Alt+Canc\n");
    // The saved marker for an absent policy is the text "assente".
    EXPECT_EQ(salvato(), "assente");
    EXPECT_EQ(policy(), 1u);

    u = esegui("restore");
    EXPECT_EQ(u.codice, 0) << u.err;
    EXPECT_EQ(u.out,
              "tolva-policy: SoftwareSASGeneration cancellato, com'era prima dell'installazione\n"
              "tolva-policy: HKLM\\SOFTWARE\\Tolva Darevuv tolta\n");
    EXPECT_FALSE(policy());
    EXPECT_TRUE(Chiave::apri(Radice::HKLM, POLICY, reg::KEY_QUERY_VALUE));  // the policy key itself stays
    EXPECT_FALSE(c_e_prodotto());

    // Nothing left to restore: one message, nothing changed.
    u = esegui("restore");
    // On the second restore the product key is gone, so the message comes from the missing key,
    // not from a missing value.
    EXPECT_EQ(u.codice, 0);
    EXPECT_EQ(u.out,
              "tolva-policy: in HKLM\\SOFTWARE\\Tolva Darevuv non c'è SoftwareSASGeneration.previous: save-and-set non "
              "è mai girato su questa macchina, quindi SoftwareSASGeneration non l'abbiamo messo noi e non lo "
              "tocchiamo\n");
}

TEST_F(PolicySas, DueVolteTieneIlPrimoValoreSalvato) {
    metti(POLICY, "SoftwareSASGeneration", reg::Valore::dword(3));
    // The first run saves 3 and writes 1; the second must keep "3" rather than save the 1.
    ASSERT_EQ(esegui("save-and-set").codice, 0);
    const auto u = esegui("save-and-set");
    EXPECT_EQ(u.codice, 0);
    EXPECT_EQ(u.out,
              "tolva-policy: in HKLM\\SOFTWARE\\Tolva Darevuv c'è già SoftwareSASGeneration.previous = \"3\": lo lascio "
              "com'è. Un'installazione precedente è passata di qui, e adesso SoftwareSASGeneration vale Some(1), cioè "
              "quello che ci abbiamo messo noi: sovrascrivere vorrebbe dire salvare il nostro valore al posto di quello "
              "della macchina, e perderlo per sempre\n"
              "tolva-policy: SoftwareSASGeneration ora vale 1: un servizio può mandare Ctrl+Alt+Canc\n");
    EXPECT_EQ(salvato(), "3");
}

TEST_F(PolicySas, RestoreDelTestoSalvato) {
    struct Caso {
        const char* salvato;
        std::optional<std::uint32_t> dopo;  // the policy afterwards (it is 1 before)
        const char* riga;
    };
    // Each case starts with the policy at 1. "  2 " is trimmed to 2, "+2" drops its sign, and
    // "4294967295" is the largest uint32. "4294967296" overflows, "2x" has trailing text and
    // "Assente" differs in case, so those leave 1. Some rows give a whole line, others only a
    // fragment to find.
    const Caso casi[] = {
        {"  2 ", 2, "tolva-policy: SoftwareSASGeneration rimesso a 2, com'era prima dell'installazione\n"},
        {"+2", 2, "tolva-policy: SoftwareSASGeneration rimesso a 2, com'era prima dell'installazione\n"},
        {"4294967295", 4294967295u, "rimesso a 4294967295"},
        {"-1", 1, "SoftwareSASGeneration.previous vale \"-1\", che non è né un numero né \"assente\""},
        {"", 1, "vale \"\", che non"},
        {"2x", 1, "vale \"2x\", che non"},
        {"4294967296", 1, "vale \"4294967296\", che non"},
        {"Assente", 1, "vale \"Assente\", che non è né un numero né \"assente\": non so cosa rimettere, e su una "
                       "policy di sicurezza non si indovina. SoftwareSASGeneration resta com'è\n"},
    };
    for (const auto& c : casi) {
        // Reseeded every round, because the previous restore deleted the product key.
        metti(POLICY, "SoftwareSASGeneration", reg::Valore::dword(1));
        metti(PRODOTTO, "SoftwareSASGeneration.previous", reg::Valore::sz(c.salvato));
        const auto u = esegui("restore");
        EXPECT_EQ(u.codice, 0) << c.salvato;
        EXPECT_NE(u.out.find(c.riga), std::string::npos) << c.salvato << "\n" << u.out;
        EXPECT_EQ(policy(), c.dopo) << c.salvato;
        // The product key goes whatever was decided, as it has no subkeys.
        EXPECT_FALSE(c_e_prodotto()) << c.salvato;
    }
}

TEST_F(PolicySas, RestoreConUnaSottochiaveDellArruolamento) {
    metti(POLICY, "SoftwareSASGeneration", reg::Valore::dword(1));
    metti(PRODOTTO, "SoftwareSASGeneration.previous", reg::Valore::sz("0"));
    // The subkey makes the key deletion fail, so the saved value is still there afterwards.
    metti(PRODOTTO + "\\Arruolamento", "Token", reg::Valore::sz("segreto"));
    const auto u = esegui("restore");
    EXPECT_EQ(u.codice, 0);
    EXPECT_EQ(u.out,
              "tolva-policy: SoftwareSASGeneration rimesso a 0, com'era prima dell'installazione\n"
              "tolva-policy: HKLM\\SOFTWARE\\Tolva Darevuv resta perché ha ancora sottochiavi (Arruolamento): sono di "
              "qualcun altro (l'arruolamento del servizio), e non le porto via alla cieca\n");
    EXPECT_EQ(policy(), 0u);
    EXPECT_TRUE(c_e_prodotto());
    EXPECT_EQ(salvato(), "0");
}

TEST_F(PolicySas, PolicyDiTipoSbagliatoFermaTuttoPrimaDiScrivere) {
    // A string where a DWORD is expected is a read error, not an absent value.
    metti(POLICY, "SoftwareSASGeneration", reg::Valore::sz("1"));
    const auto u = esegui("save-and-set");
    EXPECT_EQ(u.codice, 1);
    EXPECT_EQ(u.out, "");
    EXPECT_EQ(u.err,
              "tolva-policy: leggo HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\"
              "SoftwareSASGeneration: Tipo di dati non supportato. (os error 1630)\n");
    // The policy is read before the product key is created, so the key was never made.
    EXPECT_FALSE(c_e_prodotto());
}

TEST_F(PolicySas, SenzaDirittiDiScritturaIlComandoFallisce) {
    // Running as another user needs root to change user.
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per provare un utente senza diritti";
    // The store belongs to root; the tool runs as an ordinary user, like an installer without elevation.
    std::filesystem::create_directories(dir / "registro");
    // Opened to everyone so the other user can get through it to the store.
    std::filesystem::permissions(dir.percorso(), std::filesystem::perms::all);
    const auto u = esegui_policy({"save-and-set"}, dir.percorso(), 65534);
    EXPECT_EQ(u.codice, 1);
    // The failure comes when the product key is created, after the policy was read.
    EXPECT_EQ(u.err.find("tolva-policy: creo HKLM\\SOFTWARE\\Tolva Darevuv: Accesso negato. (os error 5)"), 0u) << u.err;
}

// A value file that cannot be read is no absent value: save-and-set saves nothing, changes
// nothing and exits with the error; a FIFO there never holds it.
TEST_F(PolicySas, SaveAndSetConUnValoreIlleggibileNonCambiaNiente) {
    // The store keeps a key's values in a valori.json file inside the key's folder, as these paths
    // show.
    const auto valori = dir / "registro" / "HKLM" / "SOFTWARE" / "Microsoft" / "Windows" / "CurrentVersion" / "Policies" / "System" / "valori.json";
    const std::vector<std::pair<std::string, std::function<void()>>> stati = {
        {"una FIFO", [&] { ASSERT_EQ(::mkfifo(valori.c_str(), 0600), 0); }},
        {"una cartella", [&] { std::filesystem::create_directory(valori); }},
        {"un anello di collegamenti", [&] { std::filesystem::create_symlink(valori, valori); }},
    };
    for (const auto& [nome, metti_stato] : stati) {
        SCOPED_TRACE(nome);
        metti(POLICY, "SoftwareSASGeneration", reg::Valore::dword(3));
        // The value file just written by metti is removed and replaced by the broken state.
        std::filesystem::remove_all(valori);
        metti_stato();
        // With a FIFO in place the read must not block, or this call would never return.
        const auto u = esegui("save-and-set");
        EXPECT_EQ(u.codice, 1);
        EXPECT_EQ(u.out, "");
        EXPECT_TRUE(u.err.starts_with("tolva-policy: leggo HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\"
                                      "SoftwareSASGeneration: "))
            << u.err;
        EXPECT_FALSE(c_e_prodotto());
        EXPECT_NE(piattaforma::file::guarda(valori).tipo, piattaforma::file::Tipo::File) << "nothing written over it";
        std::filesystem::remove_all(valori);
    }
}

// A saved value that cannot be read is not "never ran": restore fails and changes nothing.
TEST_F(PolicySas, RestoreConIlSalvatoIlleggibileNonToccaNiente) {
    // The same three states on the product key's value file; if it were read, the saved text
    // "assente" would delete the policy.
    const auto valori = dir / "registro" / "HKLM" / "SOFTWARE" / "Tolva Darevuv" / "valori.json";
    const std::vector<std::pair<std::string, std::function<void()>>> stati = {
        {"una cartella", [&] { std::filesystem::create_directory(valori); }},
        {"un anello di collegamenti", [&] { std::filesystem::create_symlink(valori, valori); }},
        {"una FIFO", [&] { ASSERT_EQ(::mkfifo(valori.c_str(), 0600), 0); }},
    };
    for (const auto& [nome, metti_stato] : stati) {
        SCOPED_TRACE(nome);
        metti(POLICY, "SoftwareSASGeneration", reg::Valore::dword(1));
        metti(PRODOTTO, "SoftwareSASGeneration.previous", reg::Valore::sz("assente"));
        std::filesystem::remove_all(valori);
        metti_stato();
        const auto u = esegui("restore");
        EXPECT_EQ(u.codice, 1);
        EXPECT_EQ(u.out.find("non è mai girato"), std::string::npos) << u.out;
        EXPECT_TRUE(u.err.starts_with("tolva-policy: leggo HKLM\\SOFTWARE\\Tolva Darevuv\\SoftwareSASGeneration.previous: ")) << u.err;
        EXPECT_EQ(policy(), 1u);
        EXPECT_TRUE(c_e_prodotto());
        std::filesystem::remove_all(valori);
    }
}

// A product key whose entries cannot be removed stays whole where it is, and restore says so.
TEST_F(PolicySas, RestoreCheNonTogliLaChiaveLoDice) {
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per provare un utente senza diritti";
    metti(POLICY, "SoftwareSASGeneration", reg::Valore::dword(1));
    metti(PRODOTTO, "SoftwareSASGeneration.previous", reg::Valore::sz("0"));
    // The store belongs to the user who runs the tool, but the key's own folder is read-only.
    std::filesystem::permissions(dir.percorso(), std::filesystem::perms::all);
    // lchown changes links themselves rather than their targets, so uid 65534 owns every entry of
    // the store.
    for (const auto& voce : std::filesystem::recursive_directory_iterator(dir / "registro"))
        ASSERT_EQ(::lchown(voce.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir / "registro").c_str(), 65534, 65534), 0);
    const auto chiave = dir / "registro" / "HKLM" / "SOFTWARE" / "Tolva Darevuv";
    // With read and exec only, the key folder's entries can be listed but none removed, so the
    // deletion fails while the key stays openable.
    std::filesystem::permissions(chiave, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const auto u = esegui_policy({"restore"}, dir.percorso(), 65534);
    // Write permission is given back right after the run, before any assertion can stop the test.
    std::filesystem::permissions(chiave, std::filesystem::perms::owner_all);
    EXPECT_EQ(u.codice, 0) << u.err;
    // The policy key is still writable, so the value is restored; only the product key deletion
    // fails, and the exit code stays 0.
    EXPECT_EQ(u.out,
              "tolva-policy: SoftwareSASGeneration rimesso a 0, com'era prima dell'installazione\n"
              "tolva-policy: HKLM\\SOFTWARE\\Tolva Darevuv resta (Accesso negato. (os error 5)): non ha sottochiavi, quindi qui "
              "l'errore è davvero un errore; la chiave non la porto via alla cieca\n");
    // The key was not deleted, so the saved value can still be read.
    EXPECT_EQ(salvato(), "0");
    EXPECT_FALSE(std::filesystem::exists(dir / "registro" / ".cestino")) << "nothing moved out of place";
}
