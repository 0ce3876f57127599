/*
 * Tests for the error type. They cover how context labels stack onto a cause, and how a failed
 * result gains context while a good one passes through untouched. They also cover how errno values
 * become Windows codes with Italian texts or, when no code exists, a text that names the Linux
 * error. Each case table is walked in a loop, so a new row adds a case without new code.
 */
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
        // The first label is the cause and each later one wraps the text so far, so the third case
        // prints the last label first, then the second, then the cause, joined by a colon and a
        // space.
        for (std::size_t i = 1; i < c.etichette.size(); ++i) e.contesto(c.etichette[i]);
        EXPECT_EQ(e.testo(), c.atteso);
        // Whatever context was added, causa() still gives only the innermost label.
        EXPECT_EQ(e.causa(), c.etichette.front());
    }
}

TEST(Errore, ContestoSoloSuUnRisultatoFallito) {
    comune::Risultato<int> buono = 3;
    // A good result comes back with its value, and the label never shows up anywhere.
    EXPECT_EQ(*comune::con_contesto(buono, "mai"), 3);
    comune::Risultato<int> cattivo = comune::fallisce("rotto");
    EXPECT_EQ(comune::con_contesto(cattivo, "passo").error().testo(), "passo: rotto");
}

TEST(Errore, ErroriDiSistemaConIlCodiceDiWindows) {
    const auto e = comune::errore_da_errno(ENOENT);
    // ENOENT maps to Windows code 2, and non_trovato holds for the resulting error.
    EXPECT_EQ(e.codice(), 2);
    EXPECT_TRUE(comune::non_trovato(e));
    EXPECT_EQ(e.testo(), "Impossibile trovare il file specificato. (os error 2)");
    EXPECT_EQ(comune::errore_da_errno(EACCES).codice(), 5);
}

// The errors the programs meet on files carry the Windows code and an Italian text; none prints
// the English text of Linux or its number as if it were a Windows code.
TEST(Errore, GliErroriDeiFileHannoIlLoroCodiceDiWindows) {
    struct Caso {
        int err;
        int codice;
        const char* testo;
    };
    const Caso casi[] = {
        {ENOSPC, 112, "Spazio su disco insufficiente. (os error 112)"},
        {EDQUOT, 112, "Spazio su disco insufficiente. (os error 112)"},
        {EFBIG, 223, "La dimensione del file supera il limite consentito. (os error 223)"},
        {EROFS, 19, "Il supporto è protetto da scrittura. (os error 19)"},
        {EISDIR, 336, "Operazione non supportata su una cartella. (os error 336)"},
        {ENOTDIR, 3, "Impossibile trovare il percorso specificato. (os error 3)"},
        {EMFILE, 4, "Troppi file aperti: il sistema non può aprirne altri. (os error 4)"},
        {ENFILE, 4, "Troppi file aperti: il sistema non può aprirne altri. (os error 4)"},
        {ENAMETOOLONG, 206, "Nome del file o estensione troppo lunghi. (os error 206)"},
        {ELOOP, 1921, "Impossibile risolvere il nome del file: troppi collegamenti. (os error 1921)"},
        {EBUSY, 32, "Impossibile accedere al file. Il file è utilizzato da un altro processo. (os error 32)"},
        {EXDEV, 17, "Impossibile spostare il file su un'unità disco diversa. (os error 17)"},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.testo);
        const auto e = comune::errore_da_errno(c.err);
        EXPECT_EQ(e.codice(), c.codice);
        EXPECT_EQ(e.testo(), c.testo);
        // Building the error straight from the Windows code must give the same text as the errno
        // path, for every listed code.
        EXPECT_EQ(comune::errore_windows(c.codice).testo(), c.testo);
    }
}

// An errno with no Windows counterpart says that it is Linux's, by name, and has no code to compare.
TEST(Errore, UnErroreSenzaCodiceDiWindowsDiceCheELinux) {
    const auto io = comune::errore_da_errno(EIO);
    // An errno with no Windows code leaves codice() empty. Known values are named in the text;
    // 4242, which matches no name, is shown by its number.
    EXPECT_FALSE(io.codice().has_value());
    EXPECT_EQ(io.testo(), "errore Linux EIO");
    EXPECT_EQ(comune::errore_da_errno(EPROTO).testo(), "errore Linux EPROTO");
    const auto ignoto = comune::errore_da_errno(4242);
    EXPECT_FALSE(ignoto.codice().has_value());
    EXPECT_EQ(ignoto.testo(), "errore Linux numero 4242");
}
