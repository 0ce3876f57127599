/*
 * Tests that imposta_dacl puts an SDDL list on a file or folder and rileggi_dacl gives back the
 * same text. They also check that bad input and a missing path fail with fixed messages, and that
 * verifica_dacl_protetta and verifica_dacl_leggibile accept or refuse a list once chmod has
 * changed the mode. Each test works inside its own temporary folder from Cartella, which is
 * removed, with everything in it, when the test ends.
 */
#include <processi_win/dacl.hpp>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using namespace processi_win;

struct Cartella {
    fs::path p;
    Cartella() {
        // mkdtemp replaces the six X in place, so the template must be a writable string, hence
        // data() on a local copy.
        std::string modello = (fs::temp_directory_path() / "tolva-dacl-XXXXXX").string();
        p = ::mkdtemp(modello.data());
    }
    ~Cartella() { fs::remove_all(p); }
};

// The stream is a temporary, closed at the end of the statement, so the file exists and is flushed
// before a DACL is put on it.
fs::path nuovo_file(const fs::path& p) {
    std::ofstream(p) << "x";
    return p;
}

TEST(ImpostaDacl, OgniListaSiRileggeComeLaSuaSddl) {
    Cartella c;
    const fs::path file = nuovo_file(c.p / "file");
    const fs::path cartella = c.p / "cartella";
    fs::create_directory(cartella);
    // All three lists are protected (P); the folder's ACEs carry OICI so that children inherit
    // them.
    const std::pair<fs::path, std::string> casi[] = {
        {file, "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
        {file, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)"},
        {cartella, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
    };
    for (const auto& [percorso, sddl] : casi) {
        SCOPED_TRACE(sddl);
        const auto impostata = imposta_dacl(percorso, sddl);
        ASSERT_TRUE(impostata) << impostata.error().testo();
        // The comparison is on exact text, so ACE order and flags must survive the round trip.
        EXPECT_EQ(rileggi_dacl(percorso), sddl);
    }
}

TEST(ImpostaDacl, Errori) {
    Cartella c;
    const fs::path file = nuovo_file(c.p / "file");

    // NESSUNO is no SID alias, so parsing fails, and the first link of the error chain quotes the
    // SDDL whole.
    auto r = imposta_dacl(file, "D:P(A;;FA;;;NESSUNO)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().catena().front(), "SDDL non valida: D:P(A;;FA;;;NESSUNO)");

    // Owner and group only, with no D: part, which is refused before any system call.
    r = imposta_dacl(file, "O:SYG:SY");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().testo(), "la SDDL O:SYG:SY non contiene una DACL");

    const fs::path manca = c.p / "manca";
    // The error names both the call and the path, and explains who holds WRITE_DAC.
    r = imposta_dacl(manca, "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().testo(),
              fmt::format("SetNamedSecurityInfoW su {}: errore 2 di Windows. Serve WRITE_DAC su quel percorso: lo hanno "
                          "SYSTEM, gli amministratori e il proprietario",
                          manca.string()));

    // Reading back a missing path fails too, but without the WRITE_DAC hint.
    const auto letta = rileggi_dacl(manca);
    ASSERT_FALSE(letta);
    EXPECT_EQ(letta.error().testo(), fmt::format("GetNamedSecurityInfoW su {}: errore 2 di Windows", manca.string()));
}

// The checks read the list back: a mode widened after the list was put is refused.
TEST(VerificaDacl, ProtettaELeggibile) {
    Cartella c;
    const fs::path file = nuovo_file(c.p / "policy.toml");
    const std::string p = file.string();
    // Each message is a format with {} for the path and then the reread SDDL. By the table, 0600
    // passes only the protected check, 0644 passes only the readable one, and 0666 and 0602 pass
    // neither.
    struct Caso {
        mode_t modo;
        const char* protetta;   // error of the protected check, empty when accepted
        const char* leggibile;  // error of the users-readable check, empty when accepted
    };
    const Caso casi[] = {
        {0600, "", "la DACL di {} non ha le tre ACE attese (SYSTEM, Administrators, Users): {}"},
        {0644, "la DACL di {}: non ha le due sole ACE attese (SYSTEM e Administrators): {}", ""},
        {0666, "la DACL di {}: non ha le due sole ACE attese (SYSTEM e Administrators): {}",
         "la DACL di {} non lascia la sola lettura a chi usa il computer: {}"},
        {0602, "la DACL di {}: non ha le due sole ACE attese (SYSTEM e Administrators): {}",
         "la DACL di {} non lascia la sola lettura a chi usa il computer: {}"},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(fmt::format("{:o}", caso.modo));
        ASSERT_EQ(::chmod(file.c_str(), caso.modo), 0);
        // The list is read after chmod because the expected messages quote the list as it stands
        // now.
        const std::string sddl = *rileggi_dacl(file);
        const auto protetta = verifica_dacl_protetta(file);
        const auto leggibile = verifica_dacl_leggibile(file);
        // An empty string means the check must accept.
        if (*caso.protetta) {
            ASSERT_FALSE(protetta);
            // fmt::runtime is needed because the format comes from a table, not a literal.
            EXPECT_EQ(protetta.error().testo(), fmt::format(fmt::runtime(caso.protetta), p, sddl));
        } else {
            // On acceptance a check returns the SDDL it read.
            EXPECT_EQ(protetta, sddl);
        }
        if (*caso.leggibile) {
            ASSERT_FALSE(leggibile);
            EXPECT_EQ(leggibile.error().testo(), fmt::format(fmt::runtime(caso.leggibile), p, sddl));
        } else {
            EXPECT_EQ(leggibile, sddl);
        }
    }
}

TEST(VerificaDacl, CartellaProtetta) {
    Cartella c;
    ASSERT_TRUE(imposta_dacl(c.p, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
    EXPECT_EQ(verifica_dacl_protetta(c.p), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    // Widening the mode after the list was put must make the same folder fail the check.
    ASSERT_EQ(::chmod(c.p.c_str(), 0755), 0);
    EXPECT_FALSE(verifica_dacl_protetta(c.p));
}

}  // namespace
