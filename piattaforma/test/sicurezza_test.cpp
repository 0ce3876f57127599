#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <piattaforma/sicurezza.hpp>

#include "cartella_prova.hpp"

namespace s = piattaforma::sicurezza;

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
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per cambiare proprietario";
    CartellaProva dir;
    struct Caso {
        const char* sddl;
        bool cartella;
        mode_t modo;
    };
    const Caso casi[] = {
        {"D:P(A;;FA;;;SY)(A;;FA;;;BA)", false, 0600},
        {"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", false, 0644},
        {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, 0700},
    };
    int n = 0;
    for (const auto& c : casi) {
        const auto p = dir / ("voce" + std::to_string(n++));
        if (c.cartella) std::filesystem::create_directory(p);
        else std::ofstream(p) << "x";
        ASSERT_TRUE(s::applica_sddl(p, c.sddl)) << c.sddl;
        struct stat st {};
        ::stat(p.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, c.modo) << c.sddl;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(*s::leggi_sddl(p), c.sddl);
    }
}

TEST(Sicurezza, PermessiDellePipeERifiuti) {
    const auto app = s::permessi_da_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;IU)");
    ASSERT_TRUE(app);
    EXPECT_TRUE(s::ammesso(*app, 1000));
    const auto tray = s::permessi_da_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-22-1-1000)");
    ASSERT_TRUE(tray);
    EXPECT_TRUE(s::ammesso(*tray, 1000));
    EXPECT_FALSE(s::ammesso(*tray, 1001));
    EXPECT_TRUE(s::ammesso(*tray, 0));
    const auto solo_system = s::permessi_da_sddl("D:P(A;;GA;;;SY)");
    EXPECT_FALSE(s::ammesso(*solo_system, 1000));

    for (const char* rifiutato : {"(A;;FA;;;SY)", "D:P(D;;FA;;;BU)", "D:P(A;;FA;;;S-1-22-1-5)(A;;FA;;;S-1-22-1-6)",
                                  "D:P(A;;ZZ;;;SY)", "D:P(A;;FA;;;XX)", "D:P(A;;FA;;SY)"}) {
        const auto r = s::permessi_da_sddl(rifiutato);
        ASSERT_FALSE(r) << rifiutato;
        EXPECT_NE(r.error().testo().find("non si può esprimere qui"), std::string::npos);
    }
}
