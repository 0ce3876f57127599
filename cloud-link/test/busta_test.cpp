/*
 * Tests the signal envelope in both directions. leggi_busta turns a frame into a typed incoming
 * message or an error text, and most reader tests compare descrivi's one-line rendering of that
 * result with an exact expected string. serializza_uscita and busta_hello produce outgoing text,
 * which is compared after senza_id masks the random id. Other tests check that errors quoting a
 * peer's text stay short and on one line all the way into the daily log file. The rest cover the
 * session statistics arithmetic, the end-reason texts and taglia_pulito.
 */
#include <cloud_link/busta.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include <cloud_link/motore.hpp>
#include <comune/registro.hpp>

#include "cartella_prova.hpp"
#include "registro_prova.hpp"

namespace cloud_link::motore {
namespace {

using namespace std::chrono_literals;

// What a reader result looks like in a table: the variant and its fields in one line.
std::string descrivi(const std::expected<MessaggioInArrivo, std::string>& r) {
    // An error renders as "errore: " plus its text, so a table row can expect either a message or
    // a reader error in the same string column.
    if (!r) return "errore: " + r.error();
    // V has one overload per alternative of the incoming message, and std::visit does not compile
    // if an alternative has none, so a new message kind forces this rendering to be extended.
    struct V {
        std::string operator()(const arrivo::Challenge& c) { return "Challenge " + c.nonce; }
        std::string operator()(const arrivo::AuthOk&) { return "AuthOk"; }
        std::string operator()(const arrivo::SessioneScartata& s) { return "SessioneScartata " + s.tipo + ": " + s.perche; }
        std::string operator()(const arrivo::NonGestito& n) { return "NonGestito " + n.tipo; }
        // A session message renders as its sid, its kind and then its content, which is itself a
        // variant visited by the generic lambda below.
        std::string operator()(const arrivo::Sessione& s) {
            std::string c = std::visit(
                [](const auto& x) -> std::string {
                    using T = std::decay_t<decltype(x)>;
                    // The if constexpr chain picks a branch per content type; the final else takes
                    // whatever type is left, reading candidate and mid from it.
                    if constexpr (std::is_same_v<T, SessionInvite>) {
                        std::string s = "invite " + x.permit;
                        // Each ICE server shows only its first URL, and an absent username shows
                        // as "-"; at(0) would throw on an empty urls list, but the one row with an
                        // empty list fails on an unknown field before reaching this point.
                        for (const auto& i : x.ice_servers) s += " [" + i.urls.at(0) + " " + i.username.value_or("-") + "]";
                        return s;
                    } else if constexpr (std::is_same_v<T, Tornato>) {
                        // Any value other than Viewer prints "agent".
                        return x == Tornato::Viewer ? "viewer" : "agent";
                    } else if constexpr (std::is_same_v<T, SessionEnded>) {
                        return "ended " + x.reason;
                    } else if constexpr (std::is_same_v<T, Sdp>) {
                        return "sdp " + x.sdp + " " + x.sig;
                    } else {
                        return "ice " + x.candidate + " mid=" + x.mid.value_or("-");
                    }
                },
                s.contenuto);
            return "Sessione " + s.sid + " " + s.tipo + " " + c;
        }
    };
    return std::visit(V{}, *r);
}

// For example, annidato(3) gives "[[[]]]": the nesting used to probe the reader's depth limit,
// where 126 levels inside p still pass and 127 fail.
std::string annidato(int livelli) {
    return std::string(static_cast<std::size_t>(livelli), '[') + std::string(static_cast<std::size_t>(livelli), ']');
}

// Each frame goes through leggi_busta, and its rendering must match exactly, including the line
// and column that envelope errors give for the fault.
TEST(LetturaBusta, OgniFrameDaIlSuoRisultatoOIlSuoErrore) {
    // id65 is one past the 64-character id limit; sid64 sits exactly at the 1..=64 sid limit and
    // sid65 just past it.
    const std::string id65(65, 'x'), sid64(64, 's'), sid65(65, 's');
    // Worked size: the 1 MiB row wraps 1048576 'x' in 29 bytes of envelope before the string and 2
    // after it, giving the 1048607 in its expected error; in the long-token row the same 29-byte
    // prefix plus 1000 't' puts the control byte at column 1030.
    struct Caso {
        std::string frame;
        std::string atteso;
    } casi[] = {
        {R"({"v":1,"t":"challenge","id":"a","p":{"nonce":"abc"}})", "Challenge abc"},
        {R"([1,"challenge","a",null,{"nonce":"n"}])", "Challenge n"},
        {R"({"v":1,"t":"challenge","id":"a","p":["n"]})", "Challenge n"},
        {R"({"v":1,"t":"challenge","id":"a","sid":"x","p":{"nonce":"n","k":1}})",
         "errore: payload di challenge non valido: unknown field `k`, expected `nonce`"},
        {R"({"v":1,"t":"auth_ok","id":"a","sid":"qualunque","p":{}})", "AuthOk"},
        {R"({"v":1,"t":"auth_ok","id":"a","p":{"x":1}})", "errore: payload di auth_ok non vuoto"},
        {R"({"v":1,"t":"auth_ok","id":"a","p":null})",
         "errore: payload di auth_ok non valido: invalid type: null, expected a map"},
        // The envelope: extra, missing or repeated keys, with the place of the fault.
        {R"({"v":1,"t":"auth_ok","id":"a","p":{},"ts":5})",
         "errore: busta non valida: unknown field `ts`, expected one of `v`, `t`, `id`, `sid`, `p` at line 1 column 41"},
        {R"({"v":1,"t":"auth_ok","id":"a"})", "errore: busta non valida: missing field `p` at line 1 column 30"},
        {"{\"v\":1,\n\"v\":1,\"t\":\"x\",\"id\":\"a\",\"p\":{}}",
         "errore: busta non valida: duplicate field `v` at line 2 column 3"},
        {R"({"v":256,"t":"x","id":"a","p":{}})",
         "errore: busta non valida: invalid value: integer `256`, expected u8 at line 1 column 9"},
        {R"({"v":"1","t":"x","id":"a","p":{}})",
         "errore: busta non valida: invalid type: string \"1\", expected u8 at line 1 column 8"},
        {R"([1,"x","a",null])",
         "errore: busta non valida: invalid length 4, expected struct BustaInArrivo with 5 elements at line 1 column 16"},
        {R"({"v":1,"t":"x","id":"a","p":{}} x)",
         "errore: busta non valida: syntax error while parsing value - invalid literal; last read: '\"p\":{}} x'; expected end of input at line 1 column 33"},
        {"{\"v\":1,\"t\":\"x\",\"id\":\"a\",\"p\":" + annidato(126) + "}", "NonGestito x"},
        {"{\"v\":1,\"t\":\"x\",\"id\":\"a\",\"p\":" + annidato(127) + "}",
         "errore: busta non valida: recursion limit exceeded at line 1 column 155"},
        // Bytes no JSON reader should see: a byte-order mark, a NUL and what follows it, a frame past 1 MiB.
        {"\xEF\xBB\xBF{\"v\":1,\"t\":\"x\",\"id\":\"a\",\"p\":{}}", "errore: busta non valida: byte order mark at line 1 column 0"},
        {std::string("{\"v\":1,\"t\":\"x\",\"id\":\"a\",\"p\":{}}\0{}", 35), "errore: busta non valida: NUL byte at line 1 column 32"},
        {"{\"v\":1,\"t\":\"x\",\"id\":\"a\",\"p\":\"" + std::string(1024 * 1024, 'x') + "\"}",
         "errore: busta non valida: 1048607 bytes, more than the limit of 1048576"},
        // A long broken token is quoted as its first 64 characters.
        {R"({"v":1,"t":"x","id":"a","p":")" + std::string(1000, 't') + "\x01\"}",
         "errore: busta non valida: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be "
         "escaped to \\u0001; last read: '\"" + std::string(63, 't') + "' at line 1 column 1030"},
        // The payload of a kind that does not read it is passed over whole, however it is built.
        {"{\"v\":1,\"t\":\"x\",\"id\":\"a\",\"p\":[" + [] {
             // The array holds 60,000 objects, each after the first with a repeated key "a"; kind
             // "x" does not read its payload, so the repeats go unreported and the result is
             // NonGestito.
             std::string v;
             // Only the first element has no leading comma, which keeps the array valid JSON.
             for (int i = 0; i < 60'000; ++i) v += i ? ",{\"a\":1,\"a\":2}" : "{}";
             return v;
         }() + "]}", "NonGestito x"},
        {R"([1,"challenge","a",null,{"nonce":"n"},{"x":1}])",
         "errore: busta non valida: invalid length 6, expected struct BustaInArrivo with 5 elements at line 1 column 46"},
        {R"({"v":1,"t":{"a":[1]},"id":"a","p":{}})",
         "errore: busta non valida: invalid type: map, expected a string at line 1 column 20"},
        // Version and id before the kind.
        {R"({"v":2,"t":"sconosciuto","id":"a","p":{}})", "errore: versione della busta 2 (attesa 1)"},
        {R"({"v":1,"t":"auth_ok","id":")" + id65 + R"(","p":{}})", "errore: id della busta di lunghezza 65"},
        {R"({"v":1,"t":"auth_ok","id":"","p":{}})", "errore: id della busta di lunghezza 0"},
        // Session kinds: the sid first, then the payload.
        {R"({"v":1,"t":"session_invite","id":"a","p":{"rotto":true}})", "SessioneScartata session_invite: senza sid"},
        {R"({"v":1,"t":"ice","id":"a","sid":null,"p":{}})", "SessioneScartata ice: senza sid"},
        {R"({"v":1,"t":"sdp","id":"a","sid":"","p":{}})", "SessioneScartata sdp: sid di lunghezza fuori da 1..=64"},
        {R"({"v":1,"t":"sdp","id":"a","sid":")" + sid65 + R"(","p":{}})",
         "SessioneScartata sdp: sid di lunghezza fuori da 1..=64"},
        {R"({"v":1,"t":"session_invite","id":"a","sid":"s1","p":{}})",
         "errore: payload di session_invite non valido: missing field `permit`"},
        {R"({"v":1,"t":"session_invite","id":"a","sid":")" + sid64 +
             R"(","p":{"permit":"tok","iceServers":[{"urls":["stun:x"],"username":"u","credential":null}]}})",
         "Sessione " + sid64 + " session_invite invite tok [stun:x u]"},
        {R"({"v":1,"t":"session_invite","id":"a","sid":"s","p":{"permit":"t","iceServers":[{"urls":[],"x":1}]}})",
         "errore: payload di session_invite non valido: unknown field `x`, expected one of `urls`, `username`, `credential`"},
        {"{\"v\":1,\"t\":\"ice\",\"id\":\"a\",\"sid\":\"" + std::string(31, 's') + "\\t" + std::string(32, 's') +
             "\",\"p\":{\"candidate\":\"c\"}}",
         "Sessione " + std::string(31, 's') + "?" + std::string(32, 's') + " ice ice c mid=-"},
        {R"({"v":1,"t":"ice","id":"a","sid":"s","p":["c","0"]})", "Sessione s ice ice c mid=0"},
        {R"({"v":1,"t":"session_resumed","id":"a","sid":"s","p":{"by":"viewer"}})", "Sessione s session_resumed viewer"},
        {R"({"v":1,"t":"session_resumed","id":"a","sid":"s","p":{"by":{"agent":null}}})", "Sessione s session_resumed agent"},
        {R"({"v":1,"t":"session_resumed","id":"a","sid":"s","p":{"by":"Viewer"}})",
         "errore: payload di session_resumed non valido: unknown variant `Viewer`, expected `viewer` or `agent`"},
        {R"({"v":1,"t":"session_ended","id":"a","sid":"s","p":{"reason":"lo\u0007st"}})", "Sessione s session_ended ended lo?st"},
        {R"({"v":1,"t":"session_ended","id":"a","sid":"s","p":{"reason":""}})",
         "errore: motivo di session_ended di lunghezza 0"},
        {R"({"v":1,"t":"sdp","id":"a","sid":"s","p":{"sdp":"v=0","sig":""}})", "errore: sdp o sig vuoti"},
        {R"({"v":1,"t":"sdp","id":"a","sid":"s","p":{"sdp":"v=0","sig":"AA=="}})", "Sessione s sdp sdp v=0 AA=="},
        // Unknown kinds, the agent's own included, are no error.
        {R"({"v":1,"t":"hello","id":"a","p":null})", "NonGestito hello"},
        {R"({"v":1,"t":"session_accept","id":"a","p":{}})", "NonGestito session_accept"},
        {R"({"v":1,"t":"","id":"a","p":{}})", "NonGestito "},
        {R"({"v":1,"t":"abcdefghij\u0001bcdefghijabcdefghijabcdefghij","id":"a","p":{}})",
         "NonGestito abcdefghij?bcdefghijabcdefghijab"},
    };
    // The frame is streamed as context so a failing row shows which input produced it.
    for (const auto& c : casi) EXPECT_EQ(descrivi(leggi_busta(c.frame)), c.atteso) << c.frame;
}

// Ids are random: the tests compare the text with the id put in place.
std::string senza_id(const std::string& testo) {
    // Masks only an id in the lowercase version-4 UUID shape; an id of any other shape stays in
    // place and the comparison with "ID" fails.
    static const std::regex uuid(R"("id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
    return std::regex_replace(testo, uuid, R"("id":"ID")");
}

// The payload is grown in 3-byte "{}," steps to 16 MiB; only the "busta non valida: " prefix is
// checked, so the fault is required to come from the envelope stage whatever its exact text.
TEST(LetturaBusta, UnFrameDiSedicMegaDiOggettiVuotiFinisceInUnErrore) {
    // 16 MiB of "{}," as the payload: refused at once, without building millions of values.
    std::string frame = R"({"v":1,"t":"session_invite","id":"a","sid":"s","p":[)";
    while (frame.size() < 16 * 1024 * 1024) frame += "{},";
    // A final "{}]}" closes the array and the envelope, so the frame is well-formed apart from its
    // size.
    frame += "{}]}";
    const auto r = leggi_busta(frame);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("busta non valida: ")) << r.error();
}

TEST(LetturaBusta, UnNumeroLunghissimoNonFaUnErroreLunghissimo) {
    // The parser quotes the whole token of a number it cannot hold, in the envelope and in a payload.
    const std::string cifre(1'000'000, '7');
    // The number is placed twice: as the whole payload of an unhandled kind, and as
    // session_ended's reason, which the payload stage reads.
    for (const std::string& frame : {R"({"v":1,"t":"x","id":"a","p":)" + cifre + "}",
                                     R"({"v":1,"t":"session_ended","id":"a","sid":"s","p":{"reason":)" + cifre + "}}"}) {
        const auto r = leggi_busta(frame);
        ASSERT_FALSE(r);
        EXPECT_LT(r.error().size(), 400u) << r.error().substr(0, 400);
        EXPECT_NE(r.error().find("number overflow parsing '7777"), std::string::npos) << r.error().substr(0, 400);
        EXPECT_NE(r.error().find("…"), std::string::npos) << r.error().substr(0, 400);
    }
}

// A peer's text quoted by an error: a 1 MB one, and one that tries to start a line of the log.
TEST(LetturaBusta, UnTestoDelSignalCitatoNonRiempieNeFalsaIlRegistro) {
    // falsa is shaped like a complete log line; if a newline in quoted text reached the log
    // unchanged, it would begin a forged line of its own.
    const std::string falsa = "2026-12-14T00:00:00Z ERROR tolva_agent: servizio: riga falsa";
    struct Testo {
        std::string testo;
        std::string nome;     // as an error quotes it as a name
        std::string stringa;  // as an error quotes it as a string value
    };
    // A 1,000,000-character text is quoted as its first 64 characters plus "…", with the mark
    // outside the quotes for a string value; a text with "\n" or "\r" has that byte shown as "?"
    // and is otherwise quoted whole.
    const Testo testi[] = {
        {std::string(1'000'000, 'x'), std::string(64, 'x') + "…", "\"" + std::string(64, 'x') + "\"…"},
        {"a\n" + falsa, "a?" + falsa, "\"a?" + falsa + "\""},
        {"a\r" + falsa, "a?" + falsa, "\"a?" + falsa + "\""},
    };
    // Each frame with the text as a JSON string in place of "@"; the error with "@" for the text
    // quoted as a name, "#" as a string value.
    struct Caso {
        std::string frame;
        std::string errore;
    };
    // The rows cover the envelope stage and the payload stage, and both unknown-field and
    // unknown-variant paths, since each of them quotes the peer's text in its own code.
    const Caso casi[] = {
        {R"({"v":1,"t":"x","id":"a","p":{},@:1})", "busta non valida: unknown field `@`, expected one of"},
        {R"({"v":1,"t":"x","id":"a","v":@,"p":{}})", "busta non valida: duplicate field `v` at line 1 column "},
        {R"({"v":@,"t":"x","id":"a","p":{}})", "busta non valida: invalid type: string #, expected u8"},
        {R"({"v":1,"t":"challenge","id":"a","p":{"nonce":"n",@:1}})",
         "payload di challenge non valido: unknown field `@`, expected `nonce`"},
        {R"({"v":1,"t":"challenge","id":"a","p":{"nonce":"n","nonce":@}})",
         "payload di challenge non valido: duplicate field `nonce`"},
        {R"({"v":1,"t":"challenge","id":"a","p":@})",
         "payload di challenge non valido: invalid type: string #, expected struct Challenge"},
        {R"({"v":1,"t":"session_invite","id":"a","sid":"s","p":{"permit":"t","iceServers":[{"urls":[],@:1}]}})",
         "payload di session_invite non valido: unknown field `@`, expected one of `urls`, `username`, `credential`"},
        {R"({"v":1,"t":"session_invite","id":"a","sid":"s","p":{"permit":"t","iceServers":[@]}})",
         "payload di session_invite non valido: invalid type: string #, expected struct IceServer"},
        {R"({"v":1,"t":"session_resumed","id":"a","sid":"s","p":{"by":@}})",
         "payload di session_resumed non valido: unknown variant `@`, expected `viewer` or `agent`"},
        {R"({"v":1,"t":"session_resumed","id":"a","sid":"s","p":{"by":{@:null}}})",
         "payload di session_resumed non valido: unknown variant `@`, expected `viewer` or `agent`"},
    };
    std::vector<std::string> errori;
    for (const auto& t : testi) {
        for (const auto& c : casi) {
            std::string frame = c.frame, atteso = c.errore;
            // dump encodes the text as a JSON string, so newlines travel as escapes in the frame
            // and the reader decodes them back into real control characters, which the error must
            // then replace.
            frame.replace(frame.find('@'), 1, JsonOrdinato(t.testo).dump());
            // A row's expected error holds "@", "#" or neither (the duplicate-field rows), and
            // each placeholder found is replaced once.
            if (const auto i = atteso.find('@'); i != std::string::npos) atteso.replace(i, 1, t.nome);
            if (const auto i = atteso.find('#'); i != std::string::npos) atteso.replace(i, 1, t.stringa);
            const auto r = leggi_busta(frame);
            ASSERT_FALSE(r) << c.frame;
            const auto& e = r.error();
            // starts_with, because the tails of some errors (the list of expected names, line and
            // column) are left out of the expected text.
            EXPECT_TRUE(e.starts_with(atteso)) << e.substr(0, 300) << "\n  atteso: " << atteso;
            EXPECT_LT(e.size(), 400u) << e.substr(0, 300);
            // No CR or LF may remain anywhere in the error, whatever the peer sent.
            EXPECT_EQ(e.find_first_of("\r\n"), std::string::npos) << e.substr(0, 300);
            errori.push_back(e);
        }
    }

    // The engine's line for the disconnection, through the logging core into the service's daily file.
    namespace reg = comune::registro;
    // The inner scope closes the file and the logger's hold on it before the directory is read.
    CartellaProva dir;
    {
        auto file = std::make_shared<reg::FileGiornaliero>(dir.percorso(), "tolva-agent.log", registro_prova::apri_in_coda);
        // The text layer is installed at info level so the disconnection line produced below
        // reaches the file.
        reg::installa_per_prove(reg::Filtro::da_livello("info"), {std::make_shared<reg::StratoTesto>(file, reg::FormatoRiga{})});
        for (const auto& e : errori) {
            // Each error is wrapped the way the engine reports a protocol violation, and
            // testo_evento picks the level and the text of the line.
            const auto [livello, testo] = testo_evento(
                evento::Scollegato{CHIUSURA_VIOLAZIONE, MotivoScollegamento::SignalNonValido, "frame non valido: " + e, 5s});
            reg::emetti(livello, "cloud_link::motore", testo);
        }
        // Flushed before the logger is cleared, so the file holds every line when it is read
        // below.
        file->svuota();
        // An empty layer list, so nothing more writes into the directory.
        reg::installa_per_prove(reg::Filtro::da_livello("info"), {});
    }
    // righe is counted through the for's increment; equal to errori.size() only if no error was
    // split across lines or lost.
    std::size_t righe = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir.percorso())) {
        std::ifstream letto(f.path());
        for (std::string riga; std::getline(letto, riga); ++righe) {
            // No line may begin with the forged header: the quoted text must stay inside the
            // disconnection line.
            EXPECT_FALSE(riga.starts_with("2026-12-14T00:00:00Z ")) << riga;
            EXPECT_NE(riga.find("scollegato dal signal"), std::string::npos) << riga.substr(0, 300);
            EXPECT_LT(riga.size(), 1000u) << riga.substr(0, 300);
        }
    }
    EXPECT_EQ(righe, errori.size());
}

// Optional fields are left out rather than written as null (mid, path, empty stats giving "{}"),
// while codec and resolution sit beside stats in p, not inside it.
TEST(ScritturaBusta, OgniMessaggioHaIlSuoTestoEsatto) {
    StatisticheSessione piene{1234, 800, 30, 42, 2.5, 99, 120, "vp8", "1920x1080"};
    struct Caso {
        MessaggioInUscita m;
        std::string atteso;
    } casi[] = {
        {uscita::Accetta{"s1"}, R"({"v":1,"t":"session_accept","id":"ID","sid":"s1","p":{}})"},
        {uscita::Rifiuta{"s1", MotivoRifiuto::LoginScreenNotAllowed},
         R"({"v":1,"t":"session_reject","id":"ID","sid":"s1","p":{"reason":"login_screen_not_allowed"}})"},
        {uscita::Sdp{"s1", "v=0\r\n", "c2ln"}, R"({"v":1,"t":"sdp","id":"ID","sid":"s1","p":{"sdp":"v=0\r\n","sig":"c2ln"}})"},
        {uscita::Ice{"s1", "cand", std::nullopt}, R"({"v":1,"t":"ice","id":"ID","sid":"s1","p":{"candidate":"cand"}})"},
        {uscita::Ice{"s1", "cand", "0"}, R"({"v":1,"t":"ice","id":"ID","sid":"s1","p":{"candidate":"cand","mid":"0"}})"},
        {uscita::Connessa{"s1", PercorsoMedia::Relay}, R"({"v":1,"t":"session_connected","id":"ID","sid":"s1","p":{"path":"relay"}})"},
        {uscita::Connessa{"s1", std::nullopt}, R"({"v":1,"t":"session_connected","id":"ID","sid":"s1","p":{}})"},
        {uscita::Fine{"s1", MotivoFine::IdleTimeout}, R"({"v":1,"t":"session_end","id":"ID","sid":"s1","p":{"reason":"idle_timeout"}})"},
        {uscita::Statistiche{"s1", {}}, R"({"v":1,"t":"session_stats","id":"ID","sid":"s1","p":{"stats":{}}})"},
        {uscita::Statistiche{"s1", piene},
         R"({"v":1,"t":"session_stats","id":"ID","sid":"s1","p":{"stats":{"durationMs":1234,"avgBitrateKbps":800,"avgFps":30,"rttMs":42,"lossPct":2.5,"bytesSent":99,"framesSent":120},"codec":"vp8","resolution":"1920x1080"}})"},
    };
    for (const auto& c : casi) {
        auto t = serializza_uscita(c.m);
        ASSERT_TRUE(t) << t.error().testo();
        EXPECT_EQ(senza_id(*t), c.atteso);
    }
    // hello goes through nuova_busta and busta_hello and carries no sid key.
    auto hello = busta_hello(nuova_busta("hello", JsonOrdinato{{"deviceId", "abc"}, {"agentVersion", "1.0.47"}}));
    ASSERT_TRUE(hello);
    EXPECT_EQ(senza_id(*hello), R"({"v":1,"t":"hello","id":"ID","p":{"deviceId":"abc","agentVersion":"1.0.47"}})");
}

TEST(ScritturaBusta, IdNuovoPerOgniBustaETestoNonUtf8Rifiutato) {
    const MessaggioInUscita m = uscita::Accetta{"s"};
    // Two serializations of the same message must differ, which only the fresh id per envelope can
    // cause.
    EXPECT_NE(*serializza_uscita(m), *serializza_uscita(m));
    // "\xC3\x28" is ill-formed UTF-8, and serialization must refuse it instead of emitting it.
    auto rotto = serializza_uscita(uscita::Ice{"s", std::string("\xC3\x28"), std::nullopt});
    EXPECT_FALSE(rotto);
}

TEST(ScritturaBusta, PerditaSempreConParteFrazionaria) {
    // Permille becomes percent with always one fractional digit: 1000 gives "100.0", 25 gives
    // "2.5", 0 gives "0.0"; the trailing "}" in the search also requires lossPct to be the last
    // key of stats.
    for (auto [permille, testo] : {std::pair{1000u, "100.0"}, {25u, "2.5"}, {0u, "0.0"}}) {
        sessione_cloud::DatiStatistiche d;
        d.campioni = 1;
        d.perdita_permille = permille;
        auto t = serializza_uscita(uscita::Statistiche{"s", sessione_cloud::statistiche(d, {})});
        EXPECT_NE(t->find(std::string("\"lossPct\":") + testo + "}"), std::string::npos) << *t;
    }
}

// Only duration, bitrate, fps and frames are set; every other field stays empty, so each row also
// requires statistiche to leave those fields absent.
StatisticheSessione attese(std::optional<std::uint64_t> durata, std::optional<std::uint32_t> kbps = {},
                           std::optional<std::uint32_t> fps = {}, std::optional<std::uint64_t> frame = {}) {
    StatisticheSessione s;
    s.duration_ms = durata;
    s.avg_bitrate_kbps = kbps;
    s.avg_fps = fps;
    s.frames_sent = frame;
    return s;
}

// Worked rows: with no opening time everything is empty; zero samples drop the bitrate; a zero
// duration drops fps; 5 frames over 3000 ms give 2 fps and 1 frame over 3.999 ms, truncated to 3
// ms, gives 333; 2500 over 3 samples gives 833; an opening after t0 clamps the duration to 0.
TEST(Statistiche, DurataMediaEFrequenza) {
    const auto t0 = std::chrono::steady_clock::time_point(100s);
    struct Caso {
        std::optional<std::chrono::nanoseconds> durata;
        std::uint32_t campioni;
        std::uint64_t somma;
        std::optional<std::uint64_t> frame;
        StatisticheSessione attese;
    } casi[] = {
        {std::nullopt, 0, 0, 30, {}},
        {1000ms, 0, 0, 30, attese(1000)},
        {0ms, 1, 10, 30, attese(0, 10, {}, 30)},
        {1000ms, 1, 10, 30, attese(1000, 10, 30, 30)},
        {3000ms, 1, 10, 5, attese(3000, 10, 2, 5)},
        {3ms + 999us, 1, 10, 1, attese(3, 10, 333, 1)},
        {1000ms, 3, 2500, std::nullopt, attese(1000, 833)},
        {-5ms, 1, 10, std::nullopt, attese(0, 10)},
    };
    for (const auto& c : casi) {
        sessione_cloud::DatiStatistiche d;
        if (c.durata) d.aperta = t0 - *c.durata;
        d.campioni = c.campioni;
        d.somma_kbps = c.somma;
        d.frame_inviati = c.frame;
        EXPECT_EQ(sessione_cloud::statistiche(d, t0), c.attese);
    }
    sessione_cloud::DatiStatistiche d;
    d.campioni = 2;
    // 2^40 over 2 samples is 2^39, past the 32-bit range, so the average saturates at 4294967295.
    d.somma_kbps = std::uint64_t{1} << 40;
    d.risoluzione = std::pair{1920u, 1080u};
    d.codec = "av1";
    const auto s = sessione_cloud::statistiche(d, t0);
    EXPECT_EQ(s.avg_bitrate_kbps, 4294967295u);
    EXPECT_EQ(s.resolution, "1920x1080");
    EXPECT_EQ(s.codec, "av1");
}

// Only exact codes map to a text; a case variant or a prefix gives nullopt.
TEST(TestiDiFine, SoloICodiciEsatti) {
    EXPECT_EQ(testo_motivo_fine("lost"), "il viewer non e' tornato");
    EXPECT_EQ(testo_motivo_fine("closed_by_viewer"), "chiusa da chi guardava");
    EXPECT_EQ(testo_motivo_fine("Lost"), std::nullopt);
    EXPECT_EQ(testo_motivo_fine("closed_by"), std::nullopt);
}

TEST(TagliaPulito, TagliaInCaratteriESostituisceIControlli) {
    // The limit counts characters, not bytes: 3 of five two-byte letters remain whole.
    EXPECT_EQ(taglia_pulito("àèìòù", 3), "àèì");
    // The tab, the DEL byte and the final two-byte sequence each become a single "?".
    EXPECT_EQ(taglia_pulito("a\tb\x7f" "c\xC2\x85", 10), "a?b?c?");
    EXPECT_EQ(taglia_pulito("abc", 0), "");
}

}  // namespace
}  // namespace cloud_link::motore
