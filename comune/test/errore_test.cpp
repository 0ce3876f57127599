#include <gtest/gtest.h>

#include <comune/errore.hpp>
#include <comune/errore_os.hpp>

using comune::Errore;

TEST(Errore, CatenaStampataDallEsternoVersoLInterno) {
    struct Caso {
        std::vector<std::string> etichette;  // innermost first, as they are added
        std::string atteso;
    };
    const Caso casi[] = {
        {{"pipe chiusa dall'altro lato"}, "pipe chiusa dall'altro lato"},
        {{"pipe chiusa dall'altro lato", "lettura dalla pipe"}, "lettura dalla pipe: pipe chiusa dall'altro lato"},
        {{"Accesso negato. (os error 5)", "leggo HKLM\\X\\Y", "save-and-set"},
         "save-and-set: leggo HKLM\\X\\Y: Accesso negato. (os error 5)"},
    };
    for (const auto& c : casi) {
        Errore e(c.etichette.front());
        for (std::size_t i = 1; i < c.etichette.size(); ++i) e.contesto(c.etichette[i]);
        EXPECT_EQ(e.testo(), c.atteso);
        EXPECT_EQ(e.causa(), c.etichette.front());
    }
}

TEST(Errore, ContestoSoloSuUnRisultatoFallito) {
    comune::Risultato<int> buono = 3;
    EXPECT_EQ(*comune::con_contesto(buono, "mai"), 3);
    comune::Risultato<int> cattivo = comune::fallisce("rotto");
    EXPECT_EQ(comune::con_contesto(cattivo, "passo").error().testo(), "passo: rotto");
}

TEST(Errore, ErroriDiSistemaConIlCodiceDiWindows) {
    const auto e = comune::errore_da_errno(ENOENT);
    EXPECT_EQ(e.codice(), 2);
    EXPECT_TRUE(comune::non_trovato(e));
    EXPECT_EQ(e.testo(), "Impossibile trovare il file specificato. (os error 2)");
    EXPECT_EQ(comune::errore_da_errno(EACCES).codice(), 5);
    // An errno with no Windows counterpart keeps its number in the text but no code to compare.
    const auto io = comune::errore_da_errno(EIO);
    EXPECT_FALSE(io.codice().has_value());
    EXPECT_NE(io.testo().find("(os error 5)"), std::string::npos);
}
