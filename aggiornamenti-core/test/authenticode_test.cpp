// The package signature check on real MSIs signed with osslsigncode by a certificate authority made here.
#include <gtest/gtest.h>

#include <aggiornamenti_core/authenticode.hpp>

#include "pacchetti_prova.hpp"

namespace {

namespace fs = std::filesystem;
using namespace aggiornamenti_core::authenticode;

// Several test certificates carry this same CN. When those are refused, the refusal must come from
// the chain or from revocation, never from the name.
constexpr const char* FIRMATARIO = "Tolva Darevuv S.r.l.";

// One set of packages for the whole suite: building and signing them is the slow part.
class Firma : public ::testing::Test {
protected:
    // Builds everything once: a trusted authority with three signers, a second authority outside
    // the trust store with one signer, the unsigned MSI and five signed variants, plus three
    // revocation lists. The platform is left trusting ca together with the list that revokes
    // revocato.
    static void SetUpTestSuite() {
        // The RadiceProva owns the temporary tree, and the whole tree is deleted in
        // TearDownTestSuite.
        radice_ = new prova::RadiceProva;
        const fs::path c = radice_->percorso() / "firme";
        const auto ca = prova::crea_autorita(c, "Autorita di prova");
        const auto f = prova::crea_firmatario(c, ca, "firmatario", std::string("/C=IT/O=Tolva/CN=") + FIRMATARIO);
        const auto senza_cn = prova::crea_firmatario(c, ca, "senza-cn", "/C=IT/O=Tolva Senza Nome");
        const auto estranea = prova::crea_autorita(c, "Autorita estranea");
        const auto f_estraneo = prova::crea_firmatario(c, estranea, "estraneo", std::string("/CN=") + FIRMATARIO);
        nudo_ = prova::crea_msi(c, "1.0.47");
        firmato_ = prova::firma(nudo_, f, c / "firmato.msi");
        // Signs the already signed package a second time. DueFirme expects the result to carry two
        // signatures.
        doppio_ = prova::firma(firmato_, f, c / "doppio.msi", true);
        anonimo_ = prova::firma(nudo_, senza_cn, c / "anonimo.msi");
        estraneo_ = prova::firma(nudo_, f_estraneo, c / "estraneo.msi");
        // The same name as the good signer, from the same authority, but revoked by it.
        const auto revocato = prova::crea_firmatario(c, ca, "revocato", std::string("/C=IT/O=Tolva/CN=") + FIRMATARIO);
        revocato_ = prova::firma(nudo_, revocato, c / "revocato.msi");
        // Kept so the revocation test can re-trust this same authority with other sets of lists.
        ca_ = ca;
        // This list comes from ca and names revocato. revoche_estranee_ comes from the other
        // authority, and revoche_scadute_ comes from ca but is built already expired.
        revoche_ = prova::crea_revoche(c, ca, {revocato});
        revoche_estranee_ = prova::crea_revoche(c, estranea);
        revoche_scadute_ = prova::crea_revoche(c, ca, {}, /*scaduta=*/true);
        // Trust lives under the root's "piattaforma" folder and is shared by all tests. Any test
        // that changes it must put this setting back.
        prova::fidati(radice_->percorso() / "piattaforma", ca, {revoche_});
    }
    static void TearDownTestSuite() { delete radice_; }

    static inline prova::RadiceProva* radice_ = nullptr;
    static inline fs::path nudo_, firmato_, doppio_, anonimo_, estraneo_, revocato_;
    static inline prova::Certificato ca_;
    static inline fs::path revoche_, revoche_estranee_, revoche_scadute_;
};

TEST_F(Firma, PacchettoValidoConIlFirmatarioAtteso) {
    const EsitoAuthenticode e = verifica_file(firmato_);
    EXPECT_TRUE(e.valida);
    EXPECT_EQ(e.firme, 1u);
    EXPECT_EQ(e.cn, FIRMATARIO);
    EXPECT_EQ(e.testo, "WinVerifyTrust: firma valida, firmatario \"Tolva Darevuv S.r.l.\" (soggetto CN=Tolva Darevuv S.r.l., O=Tolva, C=IT)");
    // Blanks around the expected name are trimmed, but case is not folded: a lower-case name is a
    // mismatch.
    EXPECT_EQ(confronta_firmatario(e, FIRMATARIO), std::nullopt);
    EXPECT_EQ(confronta_firmatario(e, "  Tolva Darevuv S.r.l.\t"), std::nullopt);
    EXPECT_EQ(confronta_firmatario(e, "tolva darevuv s.r.l."),
              "la firma e' valida ma il firmatario e' \"Tolva Darevuv S.r.l.\", atteso \"tolva darevuv s.r.l.\"");
    // An expected name made only of blanks is refused on its own, instead of matching any
    // certificate.
    EXPECT_EQ(confronta_firmatario(e, " \t"), "nessun firmatario atteso: con questo confronto passerebbe qualunque certificato");
}

TEST_F(Firma, PacchettoSenzaFirma) {
    const EsitoAuthenticode e = verifica_file(nudo_);
    EXPECT_FALSE(e.valida);
    EXPECT_EQ(e.firme, 0u);
    // With no signature the text carries the status code and an unreadable signer, and
    // confronta_firmatario wraps that whole text in its refusal.
    EXPECT_EQ(e.testo, "WinVerifyTrust: 0x800B0100, firmatario non leggibile");
    EXPECT_EQ(confronta_firmatario(e, FIRMATARIO), "la firma non e' valida (WinVerifyTrust: 0x800B0100, firmatario non leggibile)");
}

// Both signatures verify and carry the expected name, yet a count above one is still refused.
TEST_F(Firma, DueFirmeSonoRifiutateAncheColNomeGiusto) {
    const EsitoAuthenticode e = verifica_file(doppio_);
    EXPECT_TRUE(e.valida);
    EXPECT_EQ(e.firme, 2u);
    EXPECT_TRUE(e.testo.ends_with(", 2 firme")) << e.testo;
    EXPECT_EQ(confronta_firmatario(e, FIRMATARIO), "il pacchetto porta 2 firmatari: se ne accetta uno solo");
}

TEST_F(Firma, CertificatoSenzaNomeComune) {
    const EsitoAuthenticode e = verifica_file(anonimo_);
    EXPECT_TRUE(e.valida);
    EXPECT_FALSE(e.cn);
    // A valid signature whose subject has no CN: the subject is still shown, and the name check
    // fails with it.
    EXPECT_EQ(e.testo, "WinVerifyTrust: firma valida, CN non leggibile (soggetto O=Tolva Senza Nome, C=IT)");
    EXPECT_EQ(confronta_firmatario(e, FIRMATARIO),
              "la firma e' valida ma il CN del firmatario non si e' letto (soggetto O=Tolva Senza Nome, C=IT), atteso \"Tolva Darevuv S.r.l.\"");
}

TEST_F(Firma, AutoritaFuoriDallArchivioDiFiducia) {
    const EsitoAuthenticode e = verifica_file(estraneo_);
    EXPECT_FALSE(e.valida);
    EXPECT_EQ(e.cn, FIRMATARIO);
    // Only the prefix is checked, so the test holds whichever chain error code the platform
    // reports.
    EXPECT_TRUE(e.testo.starts_with("WinVerifyTrust: 0x800B01")) << e.testo;
    // Validity is judged before the name, so the refusal reports an invalid signature even though
    // the CN matches.
    EXPECT_TRUE(confronta_firmatario(e, FIRMATARIO)->starts_with("la firma non e' valida (")) << "refused before any name is compared";
}

// Each case re-trusts ca_ with a different set of lists and checks the status at the start of the
// text. The signer's name must still be read even when verification fails.
TEST_F(Firma, RevocaDelFirmatarioEStatoDiRevocaIgnoto) {
    struct Caso {
        const char* nome;
        std::vector<fs::path> revoche;
        fs::path pacchetto;
        std::string stato;
    };
    const Caso casi[] = {
        {"firmatario revocato", {revoche_}, revocato_, "WinVerifyTrust: 0x800B010C"},
        {"firmatario non revocato", {revoche_}, firmato_, "WinVerifyTrust: firma valida"},
        // Whole chain offline: without a current list of the issuer nothing is known, and nothing passes.
        {"nessun elenco", {}, firmato_, "WinVerifyTrust: 0x80092013"},
        {"solo l'elenco di un'altra autorita'", {revoche_estranee_}, firmato_, "WinVerifyTrust: 0x80092013"},
        {"l'elenco giusto accanto a un altro", {revoche_estranee_, revoche_}, revocato_, "WinVerifyTrust: 0x800B010C"},
        // A list past its next update says nothing of today: no current list, not "not revoked".
        {"solo un elenco scaduto", {revoche_scadute_}, firmato_, "WinVerifyTrust: 0x80092013"},
    };
    // Every case sets the trust state itself, so the cases do not depend on their order.
    for (const auto& c : casi) {
        prova::fidati(radice_->percorso() / "piattaforma", ca_, c.revoche);
        const EsitoAuthenticode e = verifica_file(c.pacchetto);
        EXPECT_TRUE(e.testo.starts_with(c.stato + ", firmatario \"Tolva Darevuv S.r.l.\"")) << c.nome << ": " << e.testo;
        EXPECT_EQ(e.valida, c.stato.ends_with("firma valida")) << c.nome;
        // The name always matches here, so a refusal (a present optional) appears exactly when the
        // signature is not valid.
        EXPECT_EQ(confronta_firmatario(e, FIRMATARIO).has_value(), !e.valida) << c.nome;
    }
    // Restores the suite's default trust so later tests see the list that revokes revocato again.
    prova::fidati(radice_->percorso() / "piattaforma", ca_, {revoche_});
}

// The fields are given directly, in the order testo, cn, subject, count, valid. The rules apply in
// this order: validity first, then a count above one, then the CN. A count of zero is not refused.
TEST(Confronto, RegoleInOrdine) {
    EXPECT_EQ(confronta_firmatario({"t", std::nullopt, std::nullopt, 0, true}, "X"),
              "la firma e' valida ma il CN del firmatario non si e' letto (soggetto sconosciuto), atteso \"X\"");
    EXPECT_EQ(confronta_firmatario({"t", "X", std::nullopt, 0, true}, "X"), std::nullopt) << "no signer counted";
    EXPECT_EQ(confronta_firmatario({"t", "X", std::nullopt, 3, false}, ""), "la firma non e' valida (t)");
    EXPECT_EQ(confronta_firmatario({"t", "X", std::nullopt, 3, true}, ""), "il pacchetto porta 3 firmatari: se ne accetta uno solo");
}

}  // namespace
