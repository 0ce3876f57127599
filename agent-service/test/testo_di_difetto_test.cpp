/*
 * Tests for the factory policy text and for the functions that restore it, refresh an earlier
 * factory text, find and rewrite the mode line, hash a text and write a policy file. Each test
 * works in its own CartellaTemporanea: it lays down a file with scrivi, calls the library
 * function, then reads the result back with leggi or leggi_policy. Most writing tests end by
 * checking with residui that no policy.toml.nuovo temporary is left beside the target. Failures
 * are inspected through the first entry of the error's catena, which names the failed step and its
 * path.
 */
#include <tolva_agent/policy/testo_di_difetto.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "policy_prova.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolva_agent::policy;
using policy_prova::CartellaTemporanea;
using policy_prova::leggi;
using policy_prova::scrivi;

// Prepended to texts to check that a leading BOM is treated the same as none by the refresh and by
// impronta_testo.
const std::string BOM = "\xEF\xBB\xBF";

// Drops each CR that directly precedes an LF, so "a\r\nb\r\n" becomes "a\nb\n"; a lone CR, or a CR
// in the last position, is kept.
std::string con_lf(std::string_view t) {
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) out += t[i];
    return out;
}

// The factory texts of earlier versions, as the installer laid them down.
std::vector<std::pair<std::string, std::string>> testi_precedenti() {
    std::vector<std::pair<std::string, std::string>> out;
    // Directory order is unspecified, so the sort below orders the pairs by file name; the back()
    // in LasciaStareIlTestoAttualeEQuelloModificato depends on that order.
    for (const auto& voce : fs::directory_iterator(fs::path(TOLVA_DATI_PROVA) / "fabbrica"))
        out.emplace_back(voce.path().filename().string(), leggi(voce.path()));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> residui(const fs::path& cartella) {
    std::vector<std::string> out;
    for (const auto& voce : fs::directory_iterator(cartella))
        if (voce.path().filename().string().starts_with("policy.toml.nuovo")) out.push_back(voce.path().filename());
    return out;
}

// ---- The factory text --------------------------------------------------------------------

TEST(TestoDiDifetto, RigheCrlfEImpostazioniNelLoroOrdine) {
    const std::string_view t = TESTO_DI_DIFETTO;
    // Every LF must have a CR before it, and the text must end with CRLF, so a file edited in a
    // CRLF-only editor keeps one line-ending style.
    ASSERT_TRUE(t.ends_with("\r\n"));
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\n') {
            ASSERT_EQ(t[i - 1], '\r') << "riga senza CR alla posizione " << i;
        }
    }

    // Each entry carries the CRLF on both sides, so a match is a whole line and not part of a
    // longer key, a value or a comment.
    const char* ordine[] = {"\r\nmode = \"consent\"\r\n",
                            "\r\n[rights]\r\n",
                            "\r\ncontrol = true\r\n",
                            "\r\nview = true\r\n",
                            "\r\nclipboard = true\r\n",
                            "\r\nfiles = true\r\n",
                            "\r\n[cloud]\r\n",
                            "\r\napi = \"https://api.tolvadarevuv.it\"\r\n",
                            "\r\nsignal = \"wss://signal.tolvadarevuv.it\"\r\n",
                            "\r\n[signaling]\r\n",
                            "\r\nporta = 8080\r\n",
                            "\r\n[log]\r\n",
                            "\r\nlivello = \"info\"\r\n",
                            "\r\ndiagnostica = true\r\n",
                            "\r\n[aggiornamenti]\r\n",
                            "\r\nabilitati = true\r\n",
                            "\r\ncanale = \"stabile\"\r\n",
                            "\r\nintervallo_ore = 6\r\n",
                            "\r\nrichiedi_authenticode = false\r\n"};
    // Holds the previous match position; each find must land at or after it, which checks the
    // order of tables and keys, not just their presence.
    std::size_t dopo = 0;
    for (const char* riga : ordine) {
        const std::size_t pos = t.find(riga);
        ASSERT_NE(pos, std::string_view::npos) << riga;
        EXPECT_GE(pos, dopo) << riga;
        dopo = pos;
    }
    // The lab table's header stands alone at the end.
    EXPECT_TRUE(t.ends_with("\r\n[laboratorio]\r\n"));
    EXPECT_EQ(trova_modo(t), "consent");
}

TEST(TestoDiDifetto, SiLeggeComeLaPolicyDiFabbrica) {
    CartellaTemporanea dati;
    scrivi(dati / "policy.toml", TESTO_DI_DIFETTO);
    const auto p = leggi_policy(dati / "policy.toml");
    ASSERT_TRUE(p) << p.error().testo();
    // The expected policy is Policy::prudente with all four rights switched on, matching the four
    // "= true" lines under [rights].
    Policy atteso = Policy::prudente();
    atteso.diritti = Diritti{true, true, true, true};
    EXPECT_EQ(*p, atteso);
}

// ---- Restoring and refreshing ------------------------------------------------------------

TEST(ScriviSeManca, RestauraIlTestoDiFabbricaUnaVoltaSola) {
    CartellaTemporanea dati;
    // Two folder levels that do not exist yet, one with a space in its name, check that
    // scrivi_se_manca creates the parents.
    const fs::path file = dati / "Tolva Darevuv" / "sotto" / "policy.toml";
    auto scritto = scrivi_se_manca(file);
    ASSERT_TRUE(scritto) << scritto.error().testo();
    EXPECT_TRUE(*scritto);
    EXPECT_EQ(leggi(file), TESTO_DI_DIFETTO);

    // Once any file exists, its content is kept, even when it differs entirely from the factory
    // text.
    scrivi(file, "mode = \"unattended\"\n");
    scritto = scrivi_se_manca(file);
    ASSERT_TRUE(scritto);
    EXPECT_FALSE(*scritto);
    EXPECT_EQ(leggi(file), "mode = \"unattended\"\n");

    // Whatever takes the name counts as present.
    fs::create_directory(dati / "cartella.toml");
    scritto = scrivi_se_manca(dati / "cartella.toml");
    ASSERT_TRUE(scritto);
    EXPECT_FALSE(*scritto);
    EXPECT_TRUE(residui(dati.percorso).empty());
}

TEST(AggiornaSeDiFabbrica, RinnovaUnTestoPrecedenteIntattoEConservaIlModo) {
    const auto precedenti = testi_precedenti();
    ASSERT_FALSE(precedenti.empty());
    std::set<std::string> riconosciute;
    // For each earlier factory text, 2 × 2 × 2 = 8 variants are tried: CRLF or LF, with or without
    // BOM, and mode consent or unattended. Each must be recognised as factory and replaced with
    // the current text carrying the same mode; for consent that is exactly TESTO_DI_DIFETTO.
    for (const auto& [nome, originale] : precedenti) {
        for (const bool crlf : {true, false})
            for (const bool bom : {false, true})
                for (const std::string modo : {"consent", "unattended"}) {
                    SCOPED_TRACE(fmt::format("{} crlf={} bom={} modo={}", nome, crlf, bom, modo));
                    CartellaTemporanea dati;
                    const fs::path file = dati / "policy.toml";
                    // The mode is changed before con_lf, so the stored text keeps that mode in
                    // whichever line-ending style the variant uses.
                    const std::string testo = sostituisci_modo(originale, modo);
                    scrivi(file, (bom ? BOM : "") + (crlf ? testo : con_lf(testo)));

                    const auto rinnovato = aggiorna_se_di_fabbrica(file);
                    ASSERT_TRUE(rinnovato) << rinnovato.error().testo();
                    EXPECT_TRUE(*rinnovato);
                    const std::string atteso =
                        modo == "consent" ? std::string(TESTO_DI_DIFETTO) : sostituisci_modo(TESTO_DI_DIFETTO, modo);
                    EXPECT_EQ(leggi(file), atteso);
                    EXPECT_EQ(trova_modo(leggi(file)), modo);
                    EXPECT_TRUE(residui(dati.percorso).empty());
                }
        // The digest of the untouched file is collected; the loop below then requires every entry
        // of IMPRONTE_PRECEDENTI to match one of these files, though not every file needs an
        // entry.
        riconosciute.insert(impronta_testo(originale));
    }
    // Every listed digest stands for one of the texts kept here.
    for (const auto impronta : IMPRONTE_PRECEDENTI) EXPECT_TRUE(riconosciute.contains(std::string(impronta))) << impronta;
}

TEST(AggiornaSeDiFabbrica, LasciaStareIlTestoAttualeEQuelloModificato) {
    const std::string attuale(TESTO_DI_DIFETTO);
    // The last earlier text by name, with the character after its first "# " flipped between 'x'
    // and 'y': only a comment differs, and the refresh must still refuse it. The text must contain
    // "# " for the index to be valid.
    std::string precedente_ritoccato = testi_precedenti().back().second;
    const std::size_t commento = precedente_ritoccato.find("# ");
    precedente_ritoccato[commento + 2] = precedente_ritoccato[commento + 2] == 'x' ? 'y' : 'x';
    // Each of these must be left byte for byte: the current text in any form, an edited earlier
    // text, a hand-written text, and one that is not UTF-8.
    const std::pair<const char*, std::string> casi[] = {
        {"attuale", attuale},
        {"attuale con LF", con_lf(attuale)},
        {"attuale con BOM", BOM + attuale},
        {"attuale con un altro modo", sostituisci_modo(attuale, "unattended")},
        {"precedente con un commento cambiato", precedente_ritoccato},
        {"scritto a mano", "mode = \"consent\"\n"},
        {"non UTF-8", "mode = \"consent\"\n# \xFF\xFE\n"},
    };
    for (const auto& [nome, testo] : casi) {
        SCOPED_TRACE(nome);
        CartellaTemporanea dati;
        scrivi(dati / "policy.toml", testo);
        const auto rinnovato = aggiorna_se_di_fabbrica(dati / "policy.toml");
        ASSERT_TRUE(rinnovato) << rinnovato.error().testo();
        EXPECT_FALSE(*rinnovato);
        EXPECT_EQ(leggi(dati / "policy.toml"), testo);
    }

    CartellaTemporanea dati;
    // On a missing file the refresh reports false and, unlike scrivi_se_manca, creates nothing.
    const auto assente = aggiorna_se_di_fabbrica(dati / "policy.toml");
    ASSERT_TRUE(assente);
    EXPECT_FALSE(*assente);
    EXPECT_FALSE(fs::exists(dati / "policy.toml"));
}

// ---- Mode lines --------------------------------------------------------------------------

TEST(TrovaModo, PrimaRigaConIlValoreFraVirgolette) {
    // The search goes line by line: leading spaces, no spaces around '=' and a trailing comment
    // are accepted; empty quotes give an empty string; a line with an unclosed quote is skipped in
    // favour of a later one; a commented line, an unquoted value or another key give no mode; a
    // mode line under a table header still counts.
    const std::pair<const char*, std::optional<std::string>> casi[] = {
        {"mode = \"approval\"\r\n", "approval"},
        {"  mode=\"consent\" # commento\n", "consent"},
        {"mode = \"\"\n", ""},
        {"mode = \"consent\nmode = \"unattended\"\n", "unattended"},
        {"# mode = \"unattended\"\n", std::nullopt},
        {"[app]\nmode = \"unattended\"", "unattended"},
        {"modo = \"approval\"\nmode = consent\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [testo, atteso] : casi) {
        SCOPED_TRACE(testo);
        EXPECT_EQ(trova_modo(testo), atteso);
    }
}

TEST(SostituisciModo, CambiaSoloLaRigaDelModo) {
    // The first line whose key is mode, even unquoted, is replaced by the canonical form, dropping
    // indentation and trailing comment but keeping its line ending or lack of one. Without such a
    // line, one is appended after adding a missing LF; a commented mode line does not count.
    const std::pair<std::string, std::string> casi[] = {
        {"a = 1\r\n  mode = \"consent\" # lo chiede il cliente\r\nb = 2\r\n", "a = 1\r\nmode = \"approval\"\r\nb = 2\r\n"},
        {"mode = consent\nmode = \"x\"\n", "mode = \"approval\"\nmode = \"x\"\n"},
        {"mode=\"unattended\"", "mode = \"approval\""},
        {"a = 1", "a = 1\nmode = \"approval\"\n"},
        {"a = 1\n", "a = 1\nmode = \"approval\"\n"},
        {"", "mode = \"approval\"\n"},
        {"# mode = \"consent\"\n", "# mode = \"consent\"\nmode = \"approval\"\n"},
    };
    for (const auto& [testo, atteso] : casi) {
        SCOPED_TRACE(testo);
        EXPECT_EQ(sostituisci_modo(testo, "approval"), atteso);
    }
}

// An appended line would belong to the table the text ends in, and the file would stay refused
// while the write reports success: the line goes where it is top level.
TEST(SostituisciModo, UnaRigaAggiuntaStaSempreInCima) {
    // The added line goes before everything else, even a leading comment, but after a BOM, and
    // takes the CRLF ending when the text uses it; leggi_policy then confirms the mode is read as
    // Approval.
    const std::pair<std::string, std::string> casi[] = {
        {"[rights]\ncontrol = true", "mode = \"approval\"\n[rights]\ncontrol = true"},
        {BOM + "[app]\r\nurl = \"https://app.esempio.it\"\r\n",
         BOM + "mode = \"approval\"\r\n[app]\r\nurl = \"https://app.esempio.it\"\r\n"},
        {"# nota\n[laboratorio]\n", "mode = \"approval\"\n# nota\n[laboratorio]\n"},
    };
    for (const auto& [testo, atteso] : casi) {
        SCOPED_TRACE(testo);
        const std::string nuovo = sostituisci_modo(testo, "approval");
        EXPECT_EQ(nuovo, atteso);
        CartellaTemporanea dati;
        scrivi(dati / "policy.toml", nuovo);
        const auto p = leggi_policy(dati / "policy.toml");
        ASSERT_TRUE(p) << p.error().testo();
        EXPECT_EQ(p->modo, Modo::Approval);
    }
}

TEST(ImprontaTesto, IgnoraBomECrlfMaNonUnCrDaSolo) {
    // The digest is a fixed lowercase hex string; CRLF counts as LF and a leading BOM is dropped,
    // while a lone CR is neither turned into LF nor removed.
    EXPECT_EQ(impronta_testo(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(impronta_testo("a\r\nb\r\n"), impronta_testo("a\nb\n"));
    EXPECT_EQ(impronta_testo(BOM + "a\r\nb\r\n"), impronta_testo("a\nb\n"));
    EXPECT_NE(impronta_testo("a\rb\n"), impronta_testo("a\nb\n"));
    EXPECT_NE(impronta_testo("a\rb\n"), impronta_testo("ab\n"));
}

// ---- Writing -----------------------------------------------------------------------------

// Texts where the line rewrite cannot reach the top-level mode: the write says so and the file stays.
TEST(ScriviModo, UnTestoCheNonAvrebbeIlModoInCimaRestaComE) {
    // A BOM before the mode line, a quoted "mode" key, and a mode line inside a multi-line string:
    // for each, scrivi_modo must fail, leave the file as it was and leave no temporary.
    const std::string casi[] = {
        BOM + "mode = \"consent\"\n[rights]\ncontrol = true\n",
        "\"mode\" = \"consent\"\n[rights]\ncontrol = true\n",
        "note = \"\"\"\nmode = \"consent\"\n\"\"\"\nmode = \"consent\"\n",
    };
    for (const auto& testo : casi) {
        CartellaTemporanea dati;
        const fs::path file = dati / "policy.toml";
        scrivi(file, testo);
        auto esito = scrivi_modo(file, Modo::Approval);
        EXPECT_FALSE(esito) << testo;
        EXPECT_EQ(leggi(file), testo);
        EXPECT_TRUE(residui(dati.percorso).empty()) << testo;
    }
}

TEST(ScriviModo, RiscriveSoloLaRigaDelModo) {
    CartellaTemporanea dati;
    const fs::path file = dati / "policy.toml";
    const std::string scritto_a_mano =
        "# la policy del reparto\r\nmode = \"consent\"  # da rivedere\r\n[rights]\r\ncontrol = true\r\n[app]\r\nurl = "
        "\"https://app.esempio.it\"\r\n";
    scrivi(file, scritto_a_mano);
    // Writing the same mode twice and then switching leaves the comment line, the tables and CRLF
    // untouched; only the mode line changes, losing its trailing comment.
    for (const Modo m : {Modo::Unattended, Modo::Unattended, Modo::Approval}) {
        auto esito = scrivi_modo(file, m);
        ASSERT_TRUE(esito) << esito.error().testo();
    }
    EXPECT_EQ(leggi(file),
              "# la policy del reparto\r\nmode = \"approval\"\r\n[rights]\r\ncontrol = true\r\n[app]\r\nurl = "
              "\"https://app.esempio.it\"\r\n");
    EXPECT_TRUE(residui(dati.percorso).empty());
}

TEST(ScriviModo, SuUnFileMancanteScriveLaFabbricaPoiIlModo) {
    CartellaTemporanea dati;
    const fs::path file = dati / "dati" / "policy.toml";
    // With the file and its folder missing, the factory text is written first and then the mode,
    // so the result equals sostituisci_modo of the factory text.
    ASSERT_TRUE(scrivi_modo(file, Modo::Unattended));
    EXPECT_EQ(leggi(file), sostituisci_modo(TESTO_DI_DIFETTO, "unattended"));
    const auto p = leggi_policy(file);
    ASSERT_TRUE(p) << p.error().testo();
    EXPECT_EQ(p->modo, Modo::Unattended);
}

TEST(ScriviModo, OttoScrittoriInsiemeLascianoUnFileValido) {
    CartellaTemporanea dati;
    const fs::path file = dati / "policy.toml";
    ASSERT_TRUE(scrivi_se_manca(file));
    // Eight threads write ten times each, rotating the mode by (i + giro) % 3; every call must
    // succeed, and the final file must be the factory text with one whole mode, with no mixed
    // content and no temporaries.
    const Modo modi[] = {Modo::Unattended, Modo::Approval, Modo::Consent};
    std::vector<std::thread> scrittori;
    std::atomic<int> falliti{0};
    for (int i = 0; i < 8; ++i)
        scrittori.emplace_back([&, i] {
            for (int giro = 0; giro < 10; ++giro)
                if (!scrivi_modo(file, modi[(i + giro) % 3])) ++falliti;
        });
    for (auto& t : scrittori) t.join();
    EXPECT_EQ(falliti, 0);
    const std::string finale = leggi(file);
    const auto modo = trova_modo(finale);
    ASSERT_TRUE(modo);
    EXPECT_EQ(finale, sostituisci_modo(TESTO_DI_DIFETTO, *modo));
    EXPECT_TRUE(leggi_policy(file));
    EXPECT_TRUE(residui(dati.percorso).empty());
}

TEST(ScritturaPolicy, OgniPassoFallitoDiceCheCosaEDove) {
    CartellaTemporanea dati;
    const fs::path ostacolo = dati / "un-file";
    scrivi(ostacolo, "x");

    // The folder cannot be made: a file stands where it should be.
    auto restaurato = scrivi_se_manca(ostacolo / "policy.toml");
    ASSERT_FALSE(restaurato);
    EXPECT_EQ(restaurato.error().catena().front(), fmt::format("creo {}", ostacolo.string()));

    // Not UTF-8: the file is left as it was.
    const fs::path file = dati / "policy.toml";
    // These bytes are not valid UTF-8: scrivi_modo refuses with "non è UTF-8" and the file keeps
    // its bytes.
    scrivi(file, "mode = \"consent\"\n# \xC0\xAF\n");
    auto modo = scrivi_modo(file, Modo::Approval);
    ASSERT_FALSE(modo);
    EXPECT_EQ(modo.error().catena().front(), fmt::format("{} non è UTF-8", file.string()));
    EXPECT_EQ(leggi(file), "mode = \"consent\"\n# \xC0\xAF\n");

    // The rename cannot replace a folder that is not empty; the temporary goes with the failure.
    const fs::path occupato = dati / "occupato" / "policy.toml";
    fs::create_directories(occupato / "dentro");
    // scrivi_file writes policy.toml.nuovo beside the target and then renames it over the target;
    // a non-empty folder at the target makes the rename fail, and the temporary must be gone
    // afterwards.
    auto scritto = scrivi_file(occupato, "mode = \"consent\"\n");
    ASSERT_FALSE(scritto);
    const std::string& etichetta = scritto.error().catena().front();
    EXPECT_TRUE(etichetta.starts_with(fmt::format("rinomino {}", (occupato.parent_path() / "policy.toml.nuovo").string())))
        << etichetta;
    EXPECT_TRUE(etichetta.ends_with(fmt::format(" in {}", occupato.string()))) << etichetta;
    EXPECT_TRUE(residui(occupato.parent_path()).empty());

    // Unreadable during the refresh: a folder in the file's place.
    auto rinnovato = aggiorna_se_di_fabbrica(occupato);
    ASSERT_FALSE(rinnovato);
    EXPECT_EQ(rinnovato.error().catena().front(), fmt::format("leggo {}", occupato.string()));

    // The temporary cannot be created: the folder is gone.
    scritto = scrivi_file(dati / "sparita" / "policy.toml", "x");
    ASSERT_FALSE(scritto);
    EXPECT_TRUE(scritto.error().catena().front().starts_with(
        fmt::format("scrivo {}", (dati / "sparita" / "policy.toml.nuovo").string())));
}

}  // namespace
