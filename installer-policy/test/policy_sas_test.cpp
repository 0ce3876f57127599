#include <gtest/gtest.h>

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
    void SetUp() override { setenv("TOLVA_REGISTRO", (dir / "registro").c_str(), 1); }
    Uscita esegui(const std::string& comando) { return esegui_policy({comando}, dir.percorso()); }

    void metti(const std::string& chiave, const std::string& nome, const reg::Valore& v) {
        ASSERT_TRUE(Chiave::crea(Radice::HKLM, chiave, reg::KEY_SET_VALUE)->scrivi(nome, v));
    }
    std::optional<reg::Valore> valore(const std::string& chiave, const std::string& nome) {
        auto k = Chiave::apri(Radice::HKLM, chiave, reg::KEY_QUERY_VALUE);
        if (!k) return std::nullopt;
        auto v = k->leggi(nome);
        return v ? std::optional(*v) : std::nullopt;
    }
    std::optional<std::uint32_t> policy() {
        auto v = valore(POLICY, "SoftwareSASGeneration");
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
    EXPECT_EQ(u.codice, 0);
    EXPECT_EQ(u.out,
              "tolva-policy: in HKLM\\SOFTWARE\\Tolva Darevuv non c'è SoftwareSASGeneration.previous: save-and-set non "
              "è mai girato su questa macchina, quindi SoftwareSASGeneration non l'abbiamo messo noi e non lo "
              "tocchiamo\n");
}

TEST_F(PolicySas, DueVolteTieneIlPrimoValoreSalvato) {
    metti(POLICY, "SoftwareSASGeneration", reg::Valore::dword(3));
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
    metti(POLICY, "SoftwareSASGeneration", reg::Valore::sz("1"));
    const auto u = esegui("save-and-set");
    EXPECT_EQ(u.codice, 1);
    EXPECT_EQ(u.out, "");
    EXPECT_EQ(u.err,
              "tolva-policy: leggo HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\"
              "SoftwareSASGeneration: Tipo di dati non supportato. (os error 1630)\n");
    EXPECT_FALSE(c_e_prodotto());
}

TEST_F(PolicySas, SenzaDirittiDiScritturaIlComandoFallisce) {
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per provare un utente senza diritti";
    // The store belongs to root; the tool runs as an ordinary user, like an installer without elevation.
    std::filesystem::create_directories(dir / "registro");
    std::filesystem::permissions(dir.percorso(), std::filesystem::perms::all);
    const auto u = esegui_policy({"save-and-set"}, dir.percorso(), 65534);
    EXPECT_EQ(u.codice, 1);
    EXPECT_EQ(u.err.find("tolva-policy: creo HKLM\\SOFTWARE\\Tolva Darevuv: Accesso negato. (os error 5)"), 0u) << u.err;
}
