/*
 * Checks the reading of tolva-connect's command line. Each argument list goes through
 * leggi_argomenti to a ComandoDiagnosi whose `v` holds the chosen alternative, and descrizione
 * prints it as text with the enrolment token hidden. A refusal carries its message, and the first
 * refusal ends the reading, so later switches, help included, are never seen. The help text is
 * pinned by size, line count, opening, ending and character set. The JSON printer is pinned to
 * two-space indentation with keys in sorted order.
 */
#include <tolva_darevuv/comandi.hpp>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using namespace tolva_darevuv::comandi;

// Returns only the printed form, so every accepted case can be compared as one string.
std::string letto(std::vector<std::string> argomenti) { return descrizione(leggi_argomenti(argomenti)); }

TEST(LeggiArgomenti, ComandiAccettati) {
    // Help wins over any command given with it, even after a full `--arruola`. A repeated
    // `--stato` is accepted. The name is trimmed, and one made only of blanks becomes None. A lone
    // "-" is a value and not a switch. The token always prints as "<nascosto>".
    const std::pair<std::vector<std::string>, const char*> casi[] = {
        {{}, "Finestra"},
        {{"--stato"}, "Stato"},
        {{"--stato", "--stato"}, "Stato"},
        {{"-h"}, "Aiuto"},
        {{"/?"}, "Aiuto"},
        {{"--aiuto"}, "Aiuto"},
        {{"--help=x"}, "Aiuto"},
        {{"--stato", "-h"}, "Aiuto"},
        {{"--arruola", "t", "--stato", "--help"}, "Aiuto"},
        {{"--arruola", "t"}, R"(Arruola { token: "<nascosto>", nome: None })"},
        {{"--nome", "  Ufficio 2 ", "--arruola", "t"}, R"(Arruola { token: "<nascosto>", nome: Some("Ufficio 2") })"},
        {{"--arruola=t", "--nome=   "}, R"(Arruola { token: "<nascosto>", nome: None })"},
        {{"--arruola", "t", "--nome", "-"}, R"(Arruola { token: "<nascosto>", nome: Some("-") })"},
        {{"--arruola", "t", "--nome", "a\"b\\c"}, R"(Arruola { token: "<nascosto>", nome: Some("a\"b\\c") })"},
    };
    for (const auto& [argomenti, atteso] : casi) {
        // Prints the argument list, so a failing case can be told from the others.
        SCOPED_TRACE(::testing::PrintToString(argomenti));
        EXPECT_EQ(letto(argomenti), atteso);
    }
}

// Unlike the name, the token is kept byte for byte: surrounding spaces, a leading dash and any "="
// after the first one all stay part of it. Its printed form still hides it.
TEST(LeggiArgomenti, IlTokenArrivaComeScritto) {
    const std::pair<std::vector<std::string>, std::string> casi[] = {
        {{"--arruola", "  tok en  "}, "  tok en  "},
        {{"--arruola", "-x"}, "-x"},
        {{"--arruola=a=b"}, "a=b"},
        {{"--arruola", "-"}, "-"},
    };
    for (const auto& [argomenti, token] : casi) {
        auto c = leggi_argomenti(argomenti);
        ASSERT_TRUE(std::holds_alternative<ComandoDiagnosi::Arruola>(c.v)) << descrizione(c);
        EXPECT_EQ(std::get<ComandoDiagnosi::Arruola>(c.v).token, token);
        EXPECT_EQ(descrizione(c), R"(Arruola { token: "<nascosto>", nome: None })");
    }
}

TEST(LeggiArgomenti, RigheRifiutateConIlLoroTesto) {
    // Switches are matched case by case: "--Stato" is unknown, and "-h=x" is not help. A value is
    // taken only from the next argument when that argument is not itself a switch, so "--arruola
    // --nome x" lacks its token. An empty argument counts as a non-switch word.
    const std::pair<std::vector<std::string>, const char*> casi[] = {
        {{"--stato="}, "`--stato` non vuole nessun valore"},
        {{"--stato=x"}, "`--stato` non vuole nessun valore"},
        {{"--arruola="}, "il token e' vuoto"},
        {{"--arruola", " \t "}, "il token e' vuoto"},
        {{"--arruola"}, "`--arruola` vuole il suo valore subito dopo"},
        {{"--arruola", "--nome", "x"}, "`--arruola` vuole il suo valore subito dopo"},
        {{"--nome", "a", "--nome", "b", "--arruola", "t"}, "`--nome` due volte"},
        {{"--arruola", "a", "--arruola=b"}, "`--arruola` due volte"},
        {{"--arruola", "t", "--nome"}, "`--nome` vuole il suo valore subito dopo"},
        {{"--stato", "--nome", "x"}, "`--nome` vale solo con `--arruola`"},
        {{"--nome", "x"}, "`--nome` da solo non e' un comando: vuole `--arruola`"},
        {{"--stato", "--arruola", "t"}, "un comando alla volta: `--stato` oppure `--arruola`"},
        {{"--Stato"}, "`--Stato` non e' un comando che conosco: prova `--aiuto`"},
        {{"-x"}, "`-x` non e' un comando che conosco: prova `--aiuto`"},
        {{"--foo=bar"}, "`--foo` non e' un comando che conosco: prova `--aiuto`"},
        {{"-h=x"}, "`-h=x` non e' un comando che conosco: prova `--aiuto`"},
        {{"stato"}, "c'e' un argomento che non e' un comando: i comandi cominciano con due trattini, prova `--aiuto`"},
        {{""}, "c'e' un argomento che non e' un comando: i comandi cominciano con due trattini, prova `--aiuto`"},
        // A refusal ends the reading: the help switch after it is never seen.
        {{"-h", "parola"}, "c'e' un argomento che non e' un comando: i comandi cominciano con due trattini, prova `--aiuto`"},
        {{"-x", "--help"}, "`-x` non e' un comando che conosco: prova `--aiuto`"},
    };
    for (const auto& [argomenti, messaggio] : casi) {
        SCOPED_TRACE(::testing::PrintToString(argomenti));
        auto c = leggi_argomenti(argomenti);
        ASSERT_TRUE(std::holds_alternative<ComandoDiagnosi::Storto>(c.v)) << descrizione(c);
        EXPECT_EQ(std::get<ComandoDiagnosi::Storto>(c.v).messaggio, messaggio);
    }
    // The printed form of a refusal quotes its message in the same style the accepted cases use.
    EXPECT_EQ(letto({"--stato=x"}), R"(Storto("`--stato` non vuole nessun valore"))");
}

TEST(TestoAiuto, AsciiConIlSoloAcapoFinale) {
    // The exact length and line count catch any edit to the help text. No CR means Unix line
    // endings only. `c > 0` rules out NUL and, where char is signed, every byte of 128 or above.
    EXPECT_EQ(TESTO_AIUTO.size(), 1402u);
    EXPECT_EQ(std::count(TESTO_AIUTO.begin(), TESTO_AIUTO.end(), '\n'), 32);
    EXPECT_TRUE(TESTO_AIUTO.starts_with("Tolva Darevuv, l'applicazione desktop.\n\n  tolva-darevuv.exe\n"));
    EXPECT_TRUE(TESTO_AIUTO.ends_with("  4   il computer non si e' collegato (il motivo e' nel JSON)\n"));
    EXPECT_EQ(TESTO_AIUTO.find('\r'), std::string_view::npos);
    EXPECT_TRUE(std::all_of(TESTO_AIUTO.begin(), TESTO_AIUTO.end(), [](char c) { return c > 0; }));
}

TEST(StampaJson, DueSpaziEChiaviInOrdine) {
    // Keys come back sorted (a, m, z) even though they were inserted as z, a, m. An empty object
    // prints as {}. The quote and the newline are escaped, while the non-ASCII letter is left as
    // it is. No newline follows the closing brace.
    nlohmann::json v{{"z", nlohmann::json::object()}, {"a", {{"y", true}, {"b", "è \"q\"\n"}}}, {"m", 3}};
    EXPECT_EQ(stampa_json(v),
              "{\n  \"a\": {\n    \"b\": \"è \\\"q\\\"\\n\",\n    \"y\": true\n  },\n  \"m\": 3,\n  \"z\": {}\n}");
}

}  // namespace
