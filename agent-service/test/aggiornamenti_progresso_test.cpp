// The progress record and the mapping from a round's result to a phase.
#include <gtest/gtest.h>

#include <tolva_agent/aggiornamenti/giro.hpp>
#include <tolva_agent/aggiornamenti/progresso.hpp>

namespace {

using namespace tolva_agent::aggiornamenti;
using F = FaseAggiornamento;

// Progress lives in shared state, not in an object, so the test first sets a known phase. Booking
// a check from Errore succeeds and resets everything to Controllo with zero counts.
TEST(Progresso, ScaricoPrenotazioneECompletato) {
    imposta_fase(F::Errore, "1.0.48", "guasto");
    EXPECT_TRUE(prenota_controllo());
    EXPECT_EQ(fotografia_avanzamento(), (Avanzamento{{}, {}, {}, 0, 0, F::Controllo}));

    segna_completato("1.0.46", "1.0.47");
    segna_scarico("1.0.48", 0, 10);
    segna_scarico("1.0.48", 4, 10);
    EXPECT_EQ(fotografia_avanzamento(), (Avanzamento{"1.0.48", {}, {}, 4, 10, F::Scarico}));
    // While a download is under way the booking is refused, and the byte counts stay as they were.
    EXPECT_FALSE(prenota_controllo()) << "a download under way stays visible";
    EXPECT_EQ(fotografia_avanzamento().fatti, 4u);
    // A download of another version replaces the version and both counts.
    segna_scarico("1.0.49", 1, 20);
    EXPECT_EQ(fotografia_avanzamento(), (Avanzamento{"1.0.49", {}, {}, 1, 20, F::Scarico}));
    segna_completato("1.0.46", "1.0.47");
    // Completion sets the version to the new one, the previous to the old one, and zeroes the
    // counts.
    EXPECT_EQ(fotografia_avanzamento(), (Avanzamento{"1.0.47", {}, "1.0.46", 0, 0, F::Completato}));
    EXPECT_EQ(nome_fase(F::InAttesa), "in_attesa");
}

// `Niente` texts map by prefix: "min_os:" and "in_osservazione:" give Aggiornato, "fallita:" gives
// Errore, and "in_corso:" gives Installazione with no text. Guasto gives Errore with its own text,
// and Spento gives TESTO_SPENTI.
TEST(Progresso, FaseDalRisultatoDelGiro) {
    const auto niente = [](std::string t) { return fase_da_esito(EsitoGiro{EsitoGiro::Niente{std::move(t)}}); };
    EXPECT_EQ(niente("min_os: x").first, F::Aggiornato);
    EXPECT_EQ(niente("fallita: x").first, F::Errore);
    EXPECT_EQ(niente("in_corso: x"), std::make_pair(F::Installazione, std::string()));
    EXPECT_EQ(niente("in_osservazione: x").first, F::Aggiornato);
    EXPECT_EQ(niente("la 1.0.48 ha gia' fallito 3 volte per un guaio del pacchetto: x"),
              std::make_pair(F::Errore, std::string("la 1.0.48 ha gia' fallito 3 volte per un guaio del pacchetto: x")));
    EXPECT_EQ(niente("il canale stabile non ha rilasci"), std::make_pair(F::Aggiornato, std::string()));
    EXPECT_EQ(fase_da_esito(EsitoGiro{EsitoGiro::Spento{"x"}}).second, TESTO_SPENTI);
    EXPECT_EQ(fase_da_esito(EsitoGiro{EsitoGiro::Guasto{"rotto"}}), std::make_pair(F::Errore, std::string("rotto")));
    // Only "sessione_in_corso" has its own sentence. Any other reason goes into the generic one in
    // parentheses.
    EXPECT_EQ(testo_attesa("sessione_in_corso"), "Qualcuno e' collegato a questo computer: installo appena la sessione finisce.");
    EXPECT_EQ(testo_attesa("altro"), "Aspetto un momento libero (altro).");
}

}  // namespace
