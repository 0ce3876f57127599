/*
 * Tests the mapping between uids and SIDs, the round trip of SDDL access lists applied to files
 * and folders and read back, and the parsing of SDDL into permissions that are then checked per
 * uid. Who counts as an interactive user comes from the variables TOLVA_UTENTI_CON_SESSIONE and
 * TOLVA_SESSIONE_CONSOLE, which the tests set and clear around their checks. Symbolic links at the
 * path must make both applying and reading fail, and the link's target must stay as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <piattaforma/sicurezza.hpp>

#include "cartella_prova.hpp"

namespace s = piattaforma::sicurezza;

// uid 0 maps to S-1-5-18 and any other uid to S-1-22-1-<uid>. The reverse refuses a SID with an
// empty trailing number and SIDs outside those two forms.
TEST(Sicurezza, Sid) {
    EXPECT_EQ(s::sid_di_uid(0), "S-1-5-18");
    EXPECT_EQ(s::sid_di_uid(1000), "S-1-22-1-1000");
    EXPECT_EQ(s::uid_di_sid("S-1-22-1-1000"), 1000u);
    EXPECT_EQ(s::uid_di_sid("S-1-5-18"), 0u);
    EXPECT_FALSE(s::uid_di_sid("S-1-22-1-"));
    EXPECT_FALSE(s::uid_di_sid("S-1-5-32-544"));
}

// The access lists the system uses, applied and read back as the same text.
TEST(Sicurezza, SddlApplicatiERiletti) {
    // Applying a list sets the owner to root, which only root can do.
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per cambiare proprietario";
    CartellaProva dir;
    struct Caso {
        const char* sddl;
        bool cartella;
        mode_t modo;
    };
    // SY and BA with full access give 0600, and an added BU read entry gives 0644. On a folder,
    // the inheritable (OICI) full-access entries give 0700.
    const Caso casi[] = {
        {"D:P(A;;FA;;;SY)(A;;FA;;;BA)", false, 0600},
        {"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", false, 0644},
        {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, 0700},
    };
    int n = 0;
    for (const auto& c : casi) {
        // The counter gives each case a fresh entry, so no case sees the mode or owner left by an
        // earlier one.
        const auto p = dir / ("voce" + std::to_string(n++));
        if (c.cartella) std::filesystem::create_directory(p);
        else std::ofstream(p) << "x";
        ASSERT_TRUE(s::applica_sddl(p, c.sddl)) << c.sddl;
        struct stat st {};
        ::stat(p.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, c.modo) << c.sddl;
        EXPECT_EQ(st.st_uid, 0u);
        // The text read back must equal the text applied, character for character.
        EXPECT_EQ(*s::leggi_sddl(p), c.sddl);
    }
}

TEST(Sicurezza, PermessiDellePipeERifiuti) {
    // Interactive users: only those holding a login session; everyone (BU) needs none.
    ::setenv("TOLVA_UTENTI_CON_SESSIONE", "1000, 1002", 1);
    ::unsetenv("TOLVA_SESSIONE_CONSOLE");
    // An IU entry admits the uids in TOLVA_UTENTI_CON_SESSIONE, a comma-separated list in which a
    // space after the comma is accepted.
    const auto app = s::permessi_da_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;IU)");
    ASSERT_TRUE(app);
    EXPECT_TRUE(s::ammesso(*app, 1000));
    EXPECT_TRUE(s::ammesso(*app, 1002));
    EXPECT_FALSE(s::ammesso(*app, 65534));
    // Root is admitted through the SY entry, not through IU.
    EXPECT_TRUE(s::ammesso(*app, 0));
    ::setenv("TOLVA_UTENTI_CON_SESSIONE", "", 1);
    // An empty list leaves no interactive users, so 1000 is refused.
    EXPECT_FALSE(s::ammesso(*app, 1000));
    ::setenv("TOLVA_SESSIONE_CONSOLE", "7:1000", 1);
    // A console session with user 1000 ("7:1000") makes 1000 interactive even though the list is
    // empty.
    EXPECT_TRUE(s::ammesso(*app, 1000));
    ::unsetenv("TOLVA_SESSIONE_CONSOLE");
    ::unsetenv("TOLVA_UTENTI_CON_SESSIONE");
    const auto tutti = s::permessi_da_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;IU)(A;;GRGW;;;BU)");
    ASSERT_TRUE(tutti);
    EXPECT_TRUE(s::ammesso(*tutti, 65534));
    // A per-user SID admits that uid only, plus root through SY.
    const auto tray = s::permessi_da_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-22-1-1000)");
    ASSERT_TRUE(tray);
    EXPECT_TRUE(s::ammesso(*tray, 1000));
    EXPECT_FALSE(s::ammesso(*tray, 1001));
    EXPECT_TRUE(s::ammesso(*tray, 0));
    const auto solo_system = s::permessi_da_sddl("D:P(A;;GA;;;SY)");
    EXPECT_FALSE(s::ammesso(*solo_system, 1000));

    // The refused forms are: no D: prefix, a deny entry, two different user SIDs, an unknown
    // right, an unknown trustee and an entry missing a field. Each is refused with the same
    // phrase.
    for (const char* rifiutato : {"(A;;FA;;;SY)", "D:P(D;;FA;;;BU)", "D:P(A;;FA;;;S-1-22-1-5)(A;;FA;;;S-1-22-1-6)",
                                  "D:P(A;;ZZ;;;SY)", "D:P(A;;FA;;;XX)", "D:P(A;;FA;;SY)"}) {
        const auto r = s::permessi_da_sddl(rifiutato);
        ASSERT_FALSE(r) << rifiutato;
        EXPECT_NE(r.error().testo().find("non si può esprimere qui"), std::string::npos);
    }
}

// Group bits give access to the group's members: a list read back shows them, so a root:users 770
// folder never reads as protected. Group rights no wider than everyone's add nothing.
TEST(Sicurezza, IBitDelGruppoSiRileggono) {
    CartellaProva dir;
    const auto cartella = dir / "cache";
    std::filesystem::create_directory(cartella);
    // Group 100 owns the folder, so its group bits read back as entries for S-1-22-2-100.
    ASSERT_EQ(::chown(cartella.c_str(), 0, 100), 0);
    struct Caso {
        mode_t modo;
        const char* atteso;
    };
    // 0770 gives the group full access and 0750 gives it read. 0755 gives group and others the
    // same r-x, so only the BU read entry appears. 0700 adds nothing beyond SY and BA.
    const Caso casi[] = {
        {0770, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-22-2-100)"},
        {0750, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;S-1-22-2-100)"},
        {0755, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)"},
        {0700, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
    };
    for (const auto& c : casi) {
        ASSERT_EQ(::chmod(cartella.c_str(), c.modo), 0);
        EXPECT_EQ(*s::leggi_sddl(cartella), c.atteso) << std::oct << c.modo;
    }
}

// A link at the path is never followed: neither changed through nor read through.
TEST(Sicurezza, UnCollegamentoNonVieneSeguito) {
    CartellaProva dir;
    const auto bersaglio = dir / "altrui";
    std::ofstream(bersaglio) << "x";
    // The target has a foreign owner and mode 0666, so any change made through the link would
    // show.
    ASSERT_EQ(::chown(bersaglio.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(bersaglio.c_str(), 0666), 0);
    const auto link = dir / "telemetria.toml";
    std::filesystem::create_symlink(bersaglio, link);

    EXPECT_FALSE(s::applica_sddl(link, "D:P(A;;FA;;;SY)(A;;FA;;;BA)"));
    EXPECT_FALSE(s::leggi_sddl(link));
    struct stat st {};
    ASSERT_EQ(::stat(bersaglio.c_str(), &st), 0);
    // The target's owner and mode are unchanged after both refused calls.
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}
