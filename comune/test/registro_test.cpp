/*
 * Tests the logging pieces: filter expressions with a level per target prefix, and the choice
 * between an environment variable and the policy level. It also covers the line format with its
 * escaping of control characters, colour on standard error driven by NO_COLOR, and the daily file
 * named by UTC date with a bounded queue. Records reach the file through installa_per_prove with a
 * filter and a list of layers. The tests flush the file and install an empty list before the file
 * goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <comune/registro.hpp>

#include "cartella_prova.hpp"
#include "registro_prova.hpp"

namespace r = comune::registro;
namespace fs = std::filesystem;
using namespace std::chrono;

TEST(Filtro, EspressioniPerTarget) {
    // A global level comes first, then target=level pairs, and the longest matching prefix
    // decides. So cloud_link::motore gets trace while other cloud_link targets stay at debug, and
    // off silences a target even for errors.
    const auto f = r::Filtro::analizza("info,cloud_link=debug,cloud_link::motore=trace,rumoroso=off");
    ASSERT_TRUE(f);
    struct Caso {
        r::Livello livello;
        const char* target;
        bool ammesso;
    };
    const Caso casi[] = {
        {r::Livello::Info, "tolva_agent::servizio", true},
        {r::Livello::Debug, "tolva_agent::servizio", false},
        {r::Livello::Debug, "cloud_link", true},
        {r::Livello::Debug, "cloud_link::sessione", true},
        {r::Livello::Trace, "cloud_link::sessione", false},
        {r::Livello::Trace, "cloud_link::motore", true},
        {r::Livello::Debug, "cloud_linkx", false},  // a prefix must end at "::"
        {r::Livello::Error, "rumoroso::x", false},
    };
    for (const auto& c : casi) EXPECT_EQ(f->ammette(c.livello, c.target), c.ammesso) << c.target;
}

TEST(Filtro, DallaVariabileSeSiLeggeAltrimentiDalLivelloDellaPolicy) {
    struct Caso {
        const char* variabile;  // nullptr = unset
        const char* livello;
        bool debug_passa;
        bool info_passa;
    };
    const Caso casi[] = {
        {"debug", "info", true, true},
        {"non è un filtro!", "info", false, true},
        {"", "warn", false, false},
        {nullptr, "debug", true, true},
        {nullptr, "info,parola-a-caso=?", false, true},  // the broken part is ignored
        {nullptr, "boh", false, true},                    // nothing usable: info
    };
    for (const auto& c : casi) {
        // A variable that parses wins. One that does not parse, or is empty, falls back to the
        // policy level, whose broken parts are dropped; with nothing usable the level is info.
        if (c.variabile) setenv("TOLVA_LOG_PROVA", c.variabile, 1);
        else unsetenv("TOLVA_LOG_PROVA");
        const auto f = r::filtro_per(c.livello, "TOLVA_LOG_PROVA");
        EXPECT_EQ(f.ammette(r::Livello::Debug, "tolva_agent"), c.debug_passa) << (c.variabile ? c.variabile : "-");
        EXPECT_EQ(f.ammette(r::Livello::Info, "tolva_agent"), c.info_passa) << (c.variabile ? c.variabile : "-");
    }
    // The variable is removed so later tests in the same process do not inherit it.
    unsetenv("TOLVA_LOG_PROVA");
}

TEST(Registro, FormatoDellaRiga) {
    // The time is given in microseconds since the epoch, so the line shows six fractional digits.
    // The fields mix an integer, a string, a boolean and a Testo.
    const r::Evento e{system_clock::time_point{microseconds(1'765'612'215'000'042)}, r::Livello::Warn,
                      "tolva_agent::servizio", "servizio: figlio uscito",
                      {{"codice", -3}, {"nome", std::string("a\"b")}, {"pronto", true}, {"modo", r::Testo{"Tutto"}}}};
    // Strings are quoted with inner quotes escaped, while numbers, booleans and Testo values are
    // written bare. The level is right-aligned to five characters, hence two spaces before WARN.
    EXPECT_EQ(r::formatta(e, {}),
              "2025-12-13T07:50:15.000042Z  WARN tolva_agent::servizio: servizio: figlio uscito codice=-3 "
              "nome=\"a\\\"b\" pronto=true modo=Tutto");
    // Setting .target to false drops the target and its colon from the line.
    EXPECT_EQ(r::formatta(e, {.target = false}),
              "2025-12-13T07:50:15.000042Z  WARN servizio: figlio uscito codice=-3 nome=\"a\\\"b\" pronto=true modo=Tutto");
    const auto colorata = r::formatta(e, {.colori = true});
    // With colours on, the line carries ANSI escape sequences.
    EXPECT_NE(colorata.find("\x1b["), std::string::npos);
}

// Texts from outside in a message or a value: every record stays one line, and nothing in it can
// pass for the start of another. Tabs and backslashes outside quotes are left as they are.
TEST(Registro, UnTestoDaFuoriNonIniziaUnaRiga) {
    // A complete record line that an unescaped newline in a message could otherwise forge.
    const std::string falsa = "2026-12-14T00:00:00Z ERROR tolva_agent: servizio: riga falsa";
    struct Caso {
        std::string testo;
        std::string riga;    // in the message, or as a display value
        std::string citato;  // as a quoted value
    };
    const Caso casi[] = {
        {"a\n" + falsa, "a\\n" + falsa, "\"a\\n" + falsa + "\""},
        {"a\r\n" + falsa, "a\\r\\n" + falsa, "\"a\\r\\n" + falsa + "\""},
        {"a\r" + falsa, "a\\r" + falsa, "\"a\\r" + falsa + "\""},
        {"a\x1b[2K\rb\x7f", "a\\u{1b}[2K\\rb\\u{7f}", "\"a\\u{1b}[2K\\rb\\u{7f}\""},
        {"a\v\f\x1c" "b", "a\\u{b}\\u{c}\\u{1c}b", "\"a\\u{b}\\u{c}\\u{1c}b\""},
        // NEL and the other C1 controls, the line and paragraph separators.
        {"a\u0085b\u009bc\u2028d\u2029e", "a\\u{85}b\\u{9b}c\\u{2028}d\\u{2029}e", "\"a\\u{85}b\\u{9b}c\\u{2028}d\\u{2029}e\""},
        {"C:\\dati\t\"è\" \u00a0—\u2027", "C:\\dati\t\"è\" \u00a0—\u2027", "\"C:\\\\dati\\t\\\"è\\\" \u00a0—\u2027\""},
        {"fine\n", "fine\\n", "\"fine\\n\""},
    };
    const system_clock::time_point ora{microseconds(1'765'612'215'000'042)};
    for (const auto& c : casi) {
        // Each text appears three times per record. As the message and as a Testo it is escaped
        // but bare; as a string value it is also quoted, with backslashes, tabs and quotes
        // escaped.
        const r::Evento e{ora, r::Livello::Info, "t", c.testo, {{"d", r::Testo{c.testo}}, {"s", c.testo}}};
        EXPECT_EQ(r::formatta(e, {}), "2025-12-13T07:50:15.000042Z  INFO t: " + c.riga + " d=" + c.riga + " s=" + c.citato)
            << c.riga;
    }

    // Through the daily file: one line for each record, whatever it carries.
    CartellaProva dir;
    {
        // Each case logs two records, error and warn, both at or above info, so the file must end
        // up with exactly twice as many lines as there are cases.
        auto file = std::make_shared<r::FileGiornaliero>(dir.percorso(), "tolva-agent.log", registro_prova::apri_in_coda);
        r::installa_per_prove(r::Filtro::da_livello("info"), {std::make_shared<r::StratoTesto>(file, r::FormatoRiga{})});
        for (const auto& c : casi) {
            r::error("tolva_agent", c.testo);
            r::warn("tolva_agent", "servizio: dal cloud", {{"errore", r::Testo{c.testo}}, {"testo", c.testo}});
        }
        file->svuota();
        r::installa_per_prove(r::Filtro::da_livello("info"), {});
    }
    std::size_t righe = 0;
    // Every file in the directory is read, so the count does not depend on which date the file was
    // named after.
    for (const auto& f : fs::directory_iterator(dir.percorso())) {
        std::ifstream letto(f.path());
        for (std::string riga; std::getline(letto, riga); ++righe) {
            EXPECT_FALSE(riga.starts_with("2026-12-14T00:00:00Z ")) << riga;
            // No line may still hold CR, VT, FF or ESC; getline has already split on LF.
            EXPECT_EQ(riga.find_first_of("\r\v\f\x1b"), std::string::npos) << riga;
        }
    }
    EXPECT_EQ(righe, 2 * std::size(casi));
}

TEST(Registro, ColoriSoloSenzaNoColorPieno) {
    setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(r::colori_su_stderr());
    // Only a non-empty NO_COLOR turns colour off; an empty or unset variable leaves it on.
    setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(r::colori_su_stderr());
    unsetenv("NO_COLOR");
    EXPECT_TRUE(r::colori_su_stderr());
}

TEST(Registro, FileGiornalieroConIlNomeDellaDataUtc) {
    // The two instants are the last second of one UTC day and the first second of the next, so the
    // suffix moves on by one day.
    EXPECT_EQ(r::FileGiornaliero::nome_file("tolva-agent.log", system_clock::time_point{seconds(951'782'399)}),
              "tolva-agent.log.2000-02-28");
    EXPECT_EQ(r::FileGiornaliero::nome_file("tolva-agent.log", system_clock::time_point{seconds(951'782'400)}),
              "tolva-agent.log.2000-02-29");

    CartellaProva dir;
    {
        auto file = std::make_shared<r::FileGiornaliero>(dir.percorso(), "tolva-agent.log", registro_prova::apri_in_coda);
        r::installa_per_prove(r::Filtro::da_livello("info"),
                              {std::make_shared<r::StratoTesto>(file, r::FormatoRiga{})});
        r::info("tolva_agent", "servizio: avviato", {{"versione", std::string("1.0.47")}});
        // Debug is below the installed info filter, so this line must never reach the file.
        r::debug("tolva_agent", "non deve arrivare");
        // A run across midnight: the writer follows each line's own date.
        file->scrivi("riga di ieri", system_clock::time_point{seconds(951'782'399)});
        file->svuota();
        r::installa_per_prove(r::Filtro::da_livello("info"), {});
    }
    std::ifstream oggi(dir / r::FileGiornaliero::nome_file("tolva-agent.log", system_clock::now()));
    std::stringstream ss;
    ss << oggi.rdbuf();
    EXPECT_NE(ss.str().find(" INFO tolva_agent: servizio: avviato versione=\"1.0.47\"\n"), std::string::npos);
    EXPECT_EQ(ss.str().find("non deve arrivare"), std::string::npos);
    // The file layer was given a default FormatoRiga, which writes no colour escapes.
    EXPECT_EQ(ss.str().find("\x1b["), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "tolva-agent.log.2000-02-28"));
}

TEST(Registro, CodaPienaButtaLaRigaSenzaAspettare) {
    CartellaProva dir;
    {
        // The last argument, 4, sizes the queue. 10000 lines written without pause overflow it,
        // and perse() counts the dropped lines instead of the writer waiting.
        r::FileGiornaliero file(dir.percorso(), "x.log", registro_prova::apri_in_coda, 4);
        for (int i = 0; i < 10'000; ++i) file.scrivi("riga", system_clock::now());
        file.svuota();
        EXPECT_GT(file.perse(), 0u);
    }
}
