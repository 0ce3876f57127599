/*
 * Covers the fallback page's helpers: fresh random keys, the keyed SipHash-1-3, HTML escaping, and
 * the filling of placeholders in its template. Also checks how the window turns long texts and
 * network error codes into log lines.
 */
#include <tolva_darevuv/ripiego.hpp>

#include <set>

#include <gtest/gtest.h>

#include <tolva_darevuv/finestra.hpp>

namespace {

using namespace tolva_darevuv;

TEST(Ripiego, LeChiaviSonoNuoveOgniVolta) {
    std::set<std::string> viste;
    // Fifty keys, each 32 lowercase hex characters long, with no key repeated.
    for (int i = 0; i < 50; ++i) {
        const auto k = ripiego::nuova_chiave();
        ASSERT_EQ(k.size(), 32u);
        EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
        EXPECT_TRUE(viste.insert(k).second) << k;
    }
}

TEST(Ripiego, SipHash13) {
    // Reference digests with the all-zero key (the ones another SipHash-1-3 implementation gives).
    std::string quindici;
    for (int i = 0; i < 15; ++i) quindici += static_cast<char>(i);
    // Fixed digests for inputs of 3, 15 and exactly 8 bytes, so a change to block mixing or to
    // tail handling shows up.
    EXPECT_EQ(ripiego::siphash13(0, 0, "abc"), 0xc03bc3a0042630f2ULL);
    EXPECT_EQ(ripiego::siphash13(0, 0, quindici), 0xf30eb725bb91c9eaULL);
    EXPECT_EQ(ripiego::siphash13(0, 0, quindici.substr(0, 8)), 0xead411e67ebe2eeaULL);
}

TEST(Ripiego, LaPaginaMostraITestiDaFuoriComeTesto) {
    // Covers all five HTML-special characters, with the single quote written as a numeric
    // reference.
    EXPECT_EQ(ripiego::escape_html(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
    const auto p = ripiego::pagina("https://x/?a=<b>&c='d'", "errore di rete \"X\"", "1.0.47", "k%%CHIAVE%%");
    EXPECT_NE(p.find("<code class=\"indirizzo\">https://x/?a=&lt;b&gt;&amp;c=&#39;d&#39;</code>"), std::string::npos);
    EXPECT_NE(p.find("<span class=\"motivo\">errore di rete &quot;X&quot;</span>"), std::string::npos);
    EXPECT_NE(p.find("Tolva Darevuv 1.0.47 &mdash;"), std::string::npos);
    // The key is inserted last; its own placeholder text is left as it came.
    EXPECT_NE(p.find("var CHIAVE = \"k%%CHIAVE%%\";"), std::string::npos);
    // A value inserted earlier that holds a later placeholder gets it filled too.
    const auto q = ripiego::pagina("%%VERSIONE%%", "", "9.9", "k");
    EXPECT_NE(q.find("<code class=\"indirizzo\">9.9</code>"), std::string::npos);
    for (auto segnaposto : {"%%INDIRIZZO%%", "%%MOTIVO%%", "%%VERSIONE%%"}) EXPECT_EQ(q.find(segnaposto), std::string::npos);
}

TEST(Ripiego, IlModelloHaRigheCrLfEQuattroSegnaposti) {
    const auto& m = ripiego::modello();
    // Every newline in the template must be preceded by a carriage return, and the template ends
    // with the closing html tag.
    EXPECT_TRUE(m.ends_with("</html>\r\n"));
    for (std::size_t i = 0; i < m.size(); ++i)
        if (m[i] == '\n') ASSERT_TRUE(i > 0 && m[i - 1] == '\r') << "riga senza CR a " << i;
    // Each of the four placeholders must appear exactly once.
    for (std::string_view s : {"%%INDIRIZZO%%", "%%MOTIVO%%", "%%VERSIONE%%", "%%CHIAVE%%"}) {
        const auto primo = m.find(s);
        ASSERT_NE(primo, std::string::npos) << s;
        EXPECT_EQ(m.find(s, primo + 1), std::string::npos) << s;
    }
}

TEST(Finestra, TestiPerIlRegistro) {
    const std::string a160(160, 'a');
    EXPECT_EQ(finestra::accorcia(a160), a160);
    // accorcia keeps up to 160 characters. At 161 (160 a's plus the two-byte è) it cuts the text
    // and appends the total, counted in characters, not bytes.
    EXPECT_EQ(finestra::accorcia(a160 + "\xC3\xA8"), a160 + "... (161 caratteri in tutto)");
    // Codes 0, 12 and 16 map to names, while 17 and -3 have no name and are written as plain
    // numbers.
    EXPECT_EQ(finestra::motivo_errore(12), "errore di rete CANNOT_CONNECT");
    EXPECT_EQ(finestra::motivo_errore(0), "errore di rete UNKNOWN");
    EXPECT_EQ(finestra::motivo_errore(16), "errore di rete UNEXPECTED_ERROR");
    EXPECT_EQ(finestra::motivo_errore(17), "errore di rete 17");
    EXPECT_EQ(finestra::motivo_errore(-3), "errore di rete -3");
}

}  // namespace
