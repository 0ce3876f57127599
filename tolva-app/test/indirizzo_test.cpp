/*
 * Tests for address handling: turning a URL into an origin (scheme, lowercased host, port), the
 * exact reason given for each rejected text, same-origin comparison, and choosing the app address
 * from policy.toml. indirizzo_da_policy gives one of three outcomes: Difetto when no address is
 * set, DallaPolicy for an accepted one, and Rifiutato with a reason. indirizzo_di gives the
 * built-in INDIRIZZO_DI_DIFETTO for both Difetto and Rifiutato. The policy tests write into a data
 * folder provided by banco::Cartelle.
 */
#include <tolva_darevuv/indirizzo.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "banco.hpp"

namespace {

using namespace tolva_darevuv::main;

// One parse case: the input text, the expected scheme, host and port, and the origin text rebuilt
// from them.
struct CasoOrigine {
    const char* testo;
    const char* schema;
    const char* host;
    std::uint16_t porta;
    const char* testo_origine;
};

// The rows pin down the parsing rules. Surrounding spaces are trimmed, and scheme and host are
// lowercased. Path, query and fragment are dropped. A port equal to the scheme's default (443, 80)
// is left out of the origin text, and a leading + is accepted. Everything up to the last @ is user
// info. Bracketed IPv6 keeps its brackets, and digits may follow the bracket with no colon.
// Otherwise the port starts after the last colon, so "a:b:c:81" gives host a:b:c.
TEST(Origine, IndirizziChesiLeggono) {
    const CasoOrigine casi[] = {
        {"  HTTPS://App.Example.COM/Percorso/  ", "https", "app.example.com", 443, "https://app.example.com"},
        {"http://LOCALHOST:5173/", "http", "localhost", 5173, "http://localhost:5173"},
        {"https://host:443", "https", "host", 443, "https://host"},
        {"https://host:+8080/x?y#z", "https", "host", 8080, "https://host:8080"},
        {"https://utente:pw@altro@Host.it:9/x", "https", "host.it", 9, "https://host.it:9"},
        {"http://[::1]:8080", "http", "[::1]", 8080, "http://[::1]:8080"},
        {"http://[::1]", "http", "[::1]", 80, "http://[::1]"},
        {"https://[FE80::1]9000", "https", "[fe80::1]", 9000, "https://[fe80::1]:9000"},
        {"https://a:b:c:81", "https", "a:b:c", 81, "https://a:b:c:81"},
        {"http://host?q=1", "http", "host", 80, "http://host"},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.testo);
        auto o = leggi_indirizzo(c.testo);
        ASSERT_TRUE(o) << o.error();
        EXPECT_EQ(o->schema, c.schema);
        EXPECT_EQ(o->host, c.host);
        EXPECT_EQ(o->porta, c.porta);
        EXPECT_EQ(testo_origine(*o), c.testo_origine);
    }
}

// The reason strings are compared exactly. "://host" reports an empty scheme between the
// backticks. Empty brackets count as a missing host. Port text is quoted back as given; 0 has its
// own message, while 65536, negatives, a lone + and non-digits are "not a port".
TEST(Origine, IndirizziRifiutatiConIlLoroMotivo) {
    const std::pair<const char*, const char*> casi[] = {
        {"app.example.com", "manca `://`: non e' un indirizzo http o https"},
        {"FTP://host", "lo schema e' `ftp` e non http o https"},
        {"://host", "lo schema e' `` e non http o https"},
        {"https://", "manca l'host"},
        {"https:///percorso", "manca l'host"},
        {"https://utente@", "manca l'host"},
        {"https://:443", "manca l'host"},
        {"https://[::1", "un host fra parentesi quadre deve chiuderle"},
        {"https://[]:80", "manca l'host"},
        {"https://host:", "\"\" non e' una porta"},
        {"https://host:0", "la porta e' 0"},
        {"https://host:65536", "\"65536\" non e' una porta"},
        {"https://host:-1", "\"-1\" non e' una porta"},
        {"https://host:+", "\"+\" non e' una porta"},
        {"https://[::1]:", "\"\" non e' una porta"},
        {"https://host:8o", "\"8o\" non e' una porta"},
    };
    for (const auto& [testo, motivo] : casi) {
        SCOPED_TRACE(testo);
        auto o = leggi_indirizzo(testo);
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error(), motivo);
    }
}

// Hosts compare case-insensitively, and an explicit :443 equals the https default. Path and query
// never matter, while scheme and port do. Text that does not parse is never the same origin. The
// built-in address must itself parse.
TEST(Origine, StessaOrigine) {
    const auto app = *leggi_indirizzo("https://app.example.com");
    EXPECT_TRUE(stessa_origine(app, "https://APP.example.com:443/qualsiasi/percorso?x"));
    EXPECT_FALSE(stessa_origine(app, "http://app.example.com"));
    EXPECT_FALSE(stessa_origine(app, "https://app.example.com:8443"));
    EXPECT_FALSE(stessa_origine(app, "non un indirizzo"));
    EXPECT_TRUE(leggi_indirizzo(INDIRIZZO_DI_DIFETTO).has_value());
}

class IndirizzoDaPolicy : public ::testing::Test {
protected:
    banco::Cartelle cartelle;
    std::filesystem::path policy() const { return cartelle.cartella_dati() / "policy.toml"; }
    // Overwrites policy.toml with the given text, then reads the address from it.
    EsitoIndirizzo con(std::string_view testo) {
        banco::scrivi(policy(), testo);
        return indirizzo_da_policy(policy());
    }
};

// A missing file, a missing parent folder, no [app] table, [app] without url, and a url of only
// blanks all give Difetto. The \t inside the TOML string is a tab escape, so that value is
// whitespace only.
TEST_F(IndirizzoDaPolicy, FileMancanteOValoreVuotoDannoIlDifetto) {
    EXPECT_TRUE(std::holds_alternative<Difetto>(indirizzo_da_policy(policy())));
    EXPECT_TRUE(std::holds_alternative<Difetto>(indirizzo_da_policy(cartelle.radice() / "manca" / "policy.toml")));
    const char* senza_url[] = {
        "mode = \"consent\"\n[log]\nlivello = \"debug\"\n[cloud]\napi = \"https://api\"\n",
        "[app]\n",
        "[app]\nurl = \"  \\t \"\n",
    };
    for (auto testo : senza_url) {
        SCOPED_TRACE(testo);
        auto esito = con(testo);
        ASSERT_TRUE(std::holds_alternative<Difetto>(esito));
        EXPECT_EQ(indirizzo_di(esito), INDIRIZZO_DI_DIFETTO);
    }
}

// An accepted value is trimmed and loses trailing slashes, even one inside the query, but keeps
// its letter case, unlike the origin text. Other tables are ignored whatever their value types.
TEST_F(IndirizzoDaPolicy, IndirizziAccettati) {
    const std::pair<const char*, const char*> casi[] = {
        {"[app]\nurl = \"  https://App.Example.com/Portale//  \"\n", "https://App.Example.com/Portale"},
        {"[app]\nurl = \"http://LOCALHOST:5173/\"\n", "http://LOCALHOST:5173"},
        {"[app]\nurl = \"http://127.0.0.1/x?y=/\"\n", "http://127.0.0.1/x?y="},
        {"[app]\nurl = \"http://[::1]:8080\"\n", "http://[::1]:8080"},
        {"[app]\nurl = \"https://192.168.1.10\"\n", "https://192.168.1.10"},
        // The agent's tables are not this reader's business, whatever their types.
        {"mode = 3\n[rights]\nx = [1, 2]\n[app]\nurl = \"https://a.it\"\n", "https://a.it"},
    };
    for (const auto& [testo, indirizzo] : casi) {
        SCOPED_TRACE(testo);
        auto esito = con(testo);
        ASSERT_TRUE(std::holds_alternative<DallaPolicy>(esito));
        EXPECT_EQ(indirizzo_di(esito), indirizzo);
    }
}

// Plain http is accepted only for loopback hosts; a LAN address or a domain over http is refused
// with the reason in_chiaro. The quoted value is shown trimmed but otherwise as written. For text
// that does not parse, the reason from leggi_indirizzo appears inside the parentheses. A refusal
// still yields the built-in address.
TEST_F(IndirizzoDaPolicy, ValoriRifiutatiConIlMotivo) {
    const std::string in_chiaro =
        "in chiaro si carica solo da questa macchina (localhost, 127.0.0.1, [::1]): su un'origine http di rete il "
        "ponte `window.tolva`, cioe' il permesso di collegare questo computer, lo avrebbe chiunque stia in mezzo";
    const std::pair<const char*, std::string> casi[] = {
        {"[app]\nurl = \" http://192.168.1.10:8080/ \"\n",
         "`[app] url` vale \"http://192.168.1.10:8080/\", che non va bene: " + in_chiaro},
        {"[app]\nurl = \"http://app.example.com\"\n",
         "`[app] url` vale \"http://app.example.com\", che non va bene: " + in_chiaro},
        {"[app]\nurl = \"https://utente@\"\n",
         "`[app] url` vale \"https://utente@\", che non va bene: non e' un indirizzo che si sappia leggere (manca "
         "l'host)"},
        {"[app]\nurl = \"app.example.com\"\n",
         "`[app] url` vale \"app.example.com\", che non va bene: non e' un indirizzo che si sappia leggere (manca "
         "`://`: non e' un indirizzo http o https)"},
    };
    for (const auto& [testo, motivo] : casi) {
        SCOPED_TRACE(testo);
        auto esito = con(testo);
        ASSERT_TRUE(std::holds_alternative<Rifiutato>(esito));
        EXPECT_EQ(std::get<Rifiutato>(esito).motivo, motivo);
        EXPECT_EQ(indirizzo_di(esito), INDIRIZZO_DI_DIFETTO);
    }
}

// Non-ASCII bytes in a bare value or a bare key are a TOML syntax error, and the reason names the
// row. These messages start with the bare file name, not the full path.
TEST_F(IndirizzoDaPolicy, LettereAccentateFuoriDaUnaStringaSonoUnErroreDiLettura) {
    for (const char* testo : {"\xC3\xA8", "[app]\nurl = \xC3\xA8\n", "[app]\nindirizz\xC3\xB2 = \"https://a.it\"\n"}) {
        SCOPED_TRACE(testo);
        auto esito = con(testo);
        ASSERT_TRUE(std::holds_alternative<Rifiutato>(esito));
        EXPECT_TRUE(std::get<Rifiutato>(esito).motivo.starts_with("policy.toml non si legge (riga ")) << std::get<Rifiutato>(esito).motivo;
    }
}

// A syntax error in any table refuses the whole file, not just [app]. So do app given as a string
// instead of a table, url not being a string, and an unknown key inside [app], which the reason
// names.
TEST_F(IndirizzoDaPolicy, FileCheNonSiLeggeORifiutato) {
    const char* toml_storti[] = {
        "[log]\nlivello = \n[app]\nurl = \"https://a.it\"\n",  // a syntax error in an agent's table
        "app = \"https://a.it\"\n",
        "[app]\nurl = 5\n",
        "[app]\nurl = \"https://a.it\"\naltro = 1\n",
    };
    for (auto testo : toml_storti) {
        SCOPED_TRACE(testo);
        auto esito = con(testo);
        ASSERT_TRUE(std::holds_alternative<Rifiutato>(esito));
        EXPECT_TRUE(std::get<Rifiutato>(esito).motivo.starts_with("policy.toml non si legge (")) << std::get<Rifiutato>(esito).motivo;
    }
    EXPECT_NE(std::get<Rifiutato>(con("[app]\nurl = \"https://a.it\"\naltro = 1\n")).motivo.find("`altro`"),
              std::string::npos);

    // An invalid UTF-8 byte inside a string, and a folder in place of the file, give reasons that
    // start with the full path rather than the bare file name.
    auto non_utf8 = con("[app]\nurl = \"https://a.it/\xff\"\n");
    ASSERT_TRUE(std::holds_alternative<Rifiutato>(non_utf8));
    EXPECT_TRUE(std::get<Rifiutato>(non_utf8).motivo.starts_with(policy().string() + " non si legge ("));

    std::filesystem::remove(policy());
    std::filesystem::create_directory(policy());
    auto cartella = indirizzo_da_policy(policy());
    ASSERT_TRUE(std::holds_alternative<Rifiutato>(cartella));
    EXPECT_TRUE(std::get<Rifiutato>(cartella).motivo.starts_with(policy().string() + " non si legge ("));
}

// A FIFO, a folder or a gigabyte at policy.toml: the built-in address with the reason, at once,
// and the file never read whole.
TEST_F(IndirizzoDaPolicy, FileOstiliNonFannoAspettareNeCrescere) {
    using banco::Ostile;
    // The same three hostile cases as for the geometry file, each refused with the full path and
    // the built-in address. Memory growth against the one-gigabyte file must stay under 64 MiB.
    for (const Ostile o : {Ostile::Fifo, Ostile::Cartella, Ostile::UnGiga}) {
        SCOPED_TRACE(banco::nome_ostile(o));
        banco::prepara_ostile(policy(), o);
        const long prima = banco::picco_mib();
        const auto esito = banco::senza_attese(policy(), [&] { return indirizzo_da_policy(policy()); });
        EXPECT_LT(banco::picco_mib() - prima, 64);
        ASSERT_TRUE(std::holds_alternative<Rifiutato>(esito));
        EXPECT_EQ(indirizzo_di(esito), INDIRIZZO_DI_DIFETTO);
        EXPECT_TRUE(std::get<Rifiutato>(esito).motivo.starts_with(policy().string() + " non si legge (")) << std::get<Rifiutato>(esito).motivo;
    }
}

}  // namespace
