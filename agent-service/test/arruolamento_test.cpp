// Enrolment end to end: registry token, machine key, a real HTTP client against the cloud API
// double on 127.0.0.1 that checks each request's signature, identita.json written or not.
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cloud_api/server.hpp>
#include <comune/registro.hpp>
#include <piattaforma/registro_win.hpp>
#include <tolva_agent/arruolamento/arruolamento.hpp>
#include <tolva_agent/arruolamento/richiesta.hpp>

using namespace tolva_agent::arruolamento;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace reg = piattaforma::registro;
namespace iw = identita_win;
using cloud_api::Risposta;

namespace {

// Device identifier returned by accettato() by default and checked in the results and in
// identita.json.
constexpr const char* DEVICE = "0123456789abcdef01234567";

// Base64url without padding, built on EVP_EncodeBlock. The buffer is sized 4 per started 3-byte
// group, so 2 input bytes give 4 characters. It is then shrunk to the length the call returns, '+'
// and '/' are mapped to '-' and '_', and trailing '=' are dropped, which leaves 3 characters in
// that example.
std::string base64url(std::string_view t) {
    std::string b(4 * ((t.size() + 2) / 3), '\0');
    b.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b.data()),
                                                      reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()))));
    for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (b.ends_with('=')) b.pop_back();
    return b;
}

// Three dot-separated parts with `carico` as the middle one; only that part is built from real
// data, so these tests read the tenant out of it and do not check the signature.
std::string attestazione(std::string_view carico) { return "eyJhbGciOiJFUzI1NiJ9." + base64url(carico) + ".firma"; }

// Accepted /enroll body whose tenant is "t-42". The device id can be changed, so that two
// concurrent enrolments get different ones.
std::string accettato(std::string device = DEVICE) {
    return nlohmann::json{{"deviceId", device},
                          {"attestation", attestazione(R"({"tenantId":"t-42","sub":"x"})")},
                          {"jwks", {{"keys", nlohmann::json::array({{{"kid", "k1"}, {"kty", "EC"}}})}}}}
        .dump();
}

// Whole seconds since the epoch on the system clock; it is compared with secondo_della_data to
// detect a second boundary.
std::int64_t secondo_adesso() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The second that the last date below was made in; -1 when none was made.
std::atomic<std::int64_t> secondo_della_data{-1};

// The date in HTTP's fixed form, `scarto` seconds before now; called early in a second so that
// the agent reads its clock within the same second (whoever uses it checks that it did).
std::string data_http(int scarto) {
    while (std::chrono::system_clock::now().time_since_epoch() % 1s > 300ms) std::this_thread::sleep_for(20ms);
    const auto adesso = secondo_adesso();
    // Written before the date is returned, so the retry loop in RispostePerCuiIlTokenRestaOSeNeVa
    // can see that a dated answer was made and in which second.
    secondo_della_data = adesso;
    // Positive `scarto` puts the cloud's date in the past: with 90 the agent's clock is 90 s
    // ahead.
    const std::time_t t = static_cast<std::time_t>(adesso) - scarto;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char testo[64];
    std::strftime(testo, sizeof testo, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return testo;
}

// Records each requested wait instead of sleeping, so retry tests run at once and can check the
// backoff sequence.
class Sveglia : public Dormiente {
public:
    std::vector<Durata> attese;
    void dormi(Durata d) override { attese.push_back(d); }
};

class Arruolamento : public ::testing::Test {
protected:
    // Each test gets a fresh temporary root. The registry and platform environment variables point
    // under it, and TearDown removes it.
    void SetUp() override {
        char modello[] = "/tmp/arruolamento-XXXXXX";
        radice_ = ::mkdtemp(modello);
        ::setenv("TOLVA_PIATTAFORMA", (radice_ / "piattaforma").c_str(), 1);
        ::setenv("TOLVA_REGISTRO", (radice_ / "registro").c_str(), 1);
        ::setenv("COMPUTERNAME", "PC-PROVA", 1);
        dati_ = radice_ / "dati";
        log_ = std::make_shared<comune::registro::StratoMemoria>();
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {log_});
        // Every test starts with a token present in the registry.
        metti_token();
        auto versione = reg::Chiave::crea(reg::Radice::HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", reg::KEY_ALL_ACCESS);
        versione->scrivi("ProductName", reg::Valore::sz("Windows 10 Pro"));
        versione->scrivi("DisplayVersion", reg::Valore::sz("23H2"));
        // With ProductName saying Windows 10 and build 22631, the request's osVersion is expected
        // to read "Windows 11 Pro 23H2 (build 22631)".
        versione->scrivi("CurrentBuildNumber", reg::Valore::sz("22631"));
        client_ = *cloud_link::http::client_richieste();
    }
    void TearDown() override {
        // Reinstalls logging with no sinks, so the memory sink of this test no longer receives
        // events.
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {});
        fs::remove_all(radice_);
    }

    void metti_token() {
        auto k = reg::Chiave::crea(reg::Radice::HKLM, CHIAVE_ARRUOLAMENTO, reg::KEY_ALL_ACCESS);
        ASSERT_TRUE(k);
        // The spaces around the token are deliberate: the request is expected to carry "tok-1"
        // trimmed.
        k->scrivi("Token", reg::Valore::sz("  tok-1 "));
        k->scrivi("Name", reg::Valore::sz("Ufficio"));
        // The "Groups" value is not in the tested request, but it counts among the values that
        // must be gone after a successful enrolment.
        k->scrivi("Groups", reg::Valore::sz("a;b"));
    }
    // True when the registry holds a token; value() makes a read error fail the test rather than
    // count as absent.
    bool token_presente() { return leggi_token_registro().value().has_value(); }

    // /enroll answers as `risposta` says, after checking the request as the cloud would.
    void cloud(std::function<Risposta()> risposta) {
        // The handler rebuilds the signed message from the body's token, public key and timestamp,
        // and verifies the P-256 signature. A mismatch is counted and answered with 401 before the
        // case's own answer is used.
        api_.gestisci("POST", "/enroll", [this, risposta](const cloud_api::Richiesta& r) {
            const auto j = nlohmann::json::parse(r.corpo);
            const std::string messaggio = tolva_agent::identita::messaggio_arruolamento(
                j["token"].get<std::string>(), j["publicKey"].get<std::string>(), j["timestamp"].get<std::uint64_t>());
            if (!cloud_api::verifica_firma_p256(j["publicKey"].get<std::string>(), messaggio, j["signature"].get<std::string>())) {
                // Atomic because the double runs the handler off the test thread, and the
                // concurrent test runs two handlers at once.
                firme_sbagliate_++;
                return Risposta::json(401, R"({"error":"firma non valida"})");
            }
            return risposta();
        });
    }

    RisultatoArruolamento arruola_con(std::uint32_t tentativi, Durata massima = 4s, std::string_view api = {}) {
        ScrittoreIdentita scrittore;
        // Waits start at 1 s and are capped at `massima`; `tentativi` bounds how many requests are
        // sent. The Sveglia is shared across calls, so tests clear its record when they need a
        // fresh count.
        ContestoArruolamento ctx{1s, massima, tentativi, fonte_, *client_, scrittore, iw::NOME_CHIAVE_DISPOSITIVO, iw::CUSTODI, sveglia_};
        // A trailing '/' is added to the double's address; the first test still expects the
        // request path to be exactly "/enroll".
        const std::string indirizzo = api.empty() ? api_.indirizzo() + "/" : std::string(api);
        return arruola(dati_, indirizzo, ctx);
    }

    // Both helpers throw std::bad_variant_access when the result is not NonRiuscito, so they are
    // only used where failure is expected.
    std::string motivo(const RisultatoArruolamento& r) { return std::get<risultato::NonRiuscito>(r).motivo; }
    CausaArruolamento causa(const RisultatoArruolamento& r) { return std::get<risultato::NonRiuscito>(r).causa; }
    std::size_t richieste() { return api_.richieste().size(); }

    fs::path radice_, dati_;
    std::shared_ptr<comune::registro::StratoMemoria> log_;
    cloud_api::CloudApiFinta api_;
    std::shared_ptr<cloud_link::http::ClientHttp> client_;
    TokenDalRegistro fonte_;
    Sveglia sveglia_;
    std::atomic<int> firme_sbagliate_{0};
};

TEST_F(Arruolamento, AccettatoScriveLIdentitaEDimenticaIlToken) {
    fs::create_directories(dati_);
    // The policy's mode is expected to appear as "mode" in the request.
    std::ofstream(dati_ / "policy.toml") << "mode = \"approval\"\n";
    cloud([] { return Risposta::json(200, accettato()); });

    const auto r = arruola_con(3);
    ASSERT_TRUE(std::holds_alternative<risultato::Arruolato>(r)) << motivo(r);
    EXPECT_EQ(std::get<risultato::Arruolato>(r).device_id, DEVICE);
    EXPECT_EQ(std::get<risultato::Arruolato>(r).custodia, "software");
    EXPECT_EQ(firme_sbagliate_, 0);

    const auto inviata = nlohmann::json::parse(api_.richieste().at(0).corpo);
    EXPECT_EQ(api_.richieste()[0].percorso, "/enroll");
    EXPECT_EQ(inviata["token"], "tok-1");
    EXPECT_EQ(inviata["name"], "Ufficio");
    EXPECT_EQ(inviata["hostname"], "PC-PROVA");
    EXPECT_EQ(inviata["keyBacking"], "software");
    EXPECT_EQ(inviata["osVersion"], "Windows 11 Pro 23H2 (build 22631)");
    EXPECT_EQ(inviata["arch"], "x86_64");
    EXPECT_EQ(inviata.value("mode", ""), "approval");

    const auto id = iw::identita::leggi_identita(dati_).value().value();
    EXPECT_EQ(id.deviceId, DEVICE);
    EXPECT_EQ(id.tenantId, "t-42");
    EXPECT_EQ(id.keyBacking, iw::Custodia::Software);
    EXPECT_EQ(id.chiave.provider, iw::PROVIDER_SOFTWARE);
    EXPECT_EQ(id.chiave.nome, iw::NOME_CHIAVE_DISPOSITIVO);
    EXPECT_EQ(id.jwksCloud["keys"][0]["kid"], "k1");
    // The enrolment time is in RFC 3339 form with seconds and 'Z', which is 20 characters.
    EXPECT_EQ(id.arruolatoIl.size(), 20u);
    EXPECT_EQ(id.di_chi, iw::DiChi::Proprio);
    // The file was written protected and the key it names opens.
    EXPECT_TRUE(std::holds_alternative<iw::IdentitaCaricata>(iw::identita::carica_identita(dati_, true)));
    EXPECT_TRUE(log_->contiene("PC arruolato"));
    EXPECT_TRUE(log_->contiene("la chiave non sta nel TPM"));

    auto chiave = reg::Chiave::apri(reg::Radice::HKLM, CHIAVE_ARRUOLAMENTO, reg::KEY_READ);
    ASSERT_TRUE(chiave);  // the key stays, its values go
    // Every value under the enrolment key is removed after acceptance, not only the token, while
    // the key itself stays.
    EXPECT_TRUE(chiave->nomi_valori().value().empty());

    // Enrolled now: the next call asks nothing.
    metti_token();
    // Once identita.json exists, a token planted again is left alone and no request is sent.
    EXPECT_TRUE(std::holds_alternative<risultato::GiaArruolato>(arruola_con(3)));
    EXPECT_EQ(richieste(), 1u);
    EXPECT_TRUE(token_presente());
}

// Each case differs in the answer. For a 401, the Date header decides between a rejected token
// (skew within 90 s either way) and a clock problem (91 s), which keeps the token. 400, 409 and a
// bad attestation also keep it.
TEST_F(Arruolamento, RispostePerCuiIlTokenRestaOSeNeVa) {
    const struct {
        const char* caso;
        std::function<Risposta()> risposta;
        CausaArruolamento causa;
        std::string motivo;
        bool token_resta;
    } casi[] = {
        {"400", [] { return Risposta::json(400, R"({"error":"ValidationError"})"); }, CausaArruolamento::Altro,
         "richiesta rifiutata dallo schema dell'api (ValidationError)", true},
        {"409", [] { return Risposta::json(409, R"({"error":"gia' usato"})"); }, CausaArruolamento::Altro, "gia' usato", true},
        {"401 a 90 s",
         [] {
             auto r = Risposta::json(401, R"({"error":"token sconosciuto"})");
             r.intestazioni.emplace_back("Date", data_http(90));
             return r;
         },
         CausaArruolamento::TokenRifiutato, "token sconosciuto", false},
        {"401 a 91 s",
         [] {
             auto r = Risposta::json(401, R"({"error":"token sconosciuto"})");
             r.intestazioni.emplace_back("Date", data_http(91));
             return r;
         },
         CausaArruolamento::Altro, "orologio sfasato di 91 s rispetto al cloud", true},
        {"401 a -91 s",
         [] {
             auto r = Risposta::json(401, "{}");
             r.intestazioni.emplace_back("Date", data_http(-91));
             return r;
         },
         CausaArruolamento::Altro, "orologio sfasato di -91 s rispetto al cloud", true},
        // A Date with a byte outside ASCII is not handed back: no clock difference, so the token goes.
        {"401 con data non ASCII",
         [] {
             auto r = Risposta::json(401, R"({"error":"no"})");
             // A valid date followed by two non-ASCII bytes.
             r.intestazioni.emplace_back("Date", "Sun, 06 Nov 1994 08:49:37 GMT\xC3\xA9");
             return r;
         },
         CausaArruolamento::TokenRifiutato, "no", false},
        {"attestazione senza tenant",
         [] {
             // A tenantId that is a number counts as missing, so the answer is a failure even with
             // status 200.
             return Risposta::json(200, nlohmann::json{{"deviceId", DEVICE}, {"attestation", attestazione(R"({"tenantId":7})")}, {"jwks", nullptr}}.dump());
         },
         CausaArruolamento::Altro, "attestazione senza tenantId", true},
    };
    for (const auto& c : casi) {
        // A case whose answer carries a date is asked again when the second has changed since the
        // date was made: the agent may have read its clock in the next one, on a busy machine.
        const auto chiedi = [&] {
            // Reset before each attempt, so that a case without a Date leaves it at -1 and is
            // never asked again.
            secondo_della_data = -1;
            metti_token();
            cloud(c.risposta);
            return arruola_con(3);
        };
        auto r = chiedi();
        // Up to 20 repeats, only for dated cases, and only while the date's second differs from
        // the current one.
        for (int volta = 0; volta < 20 && secondo_della_data >= 0 && secondo_della_data != secondo_adesso(); ++volta) r = chiedi();
        ASSERT_TRUE(std::holds_alternative<risultato::NonRiuscito>(r)) << c.caso;
        EXPECT_EQ(motivo(r), c.motivo) << c.caso;
        EXPECT_EQ(nome_causa(causa(r)), nome_causa(c.causa)) << c.caso;
        EXPECT_EQ(token_presente(), c.token_resta) << c.caso;
        EXPECT_FALSE(fs::exists(iw::identita::percorso_identita(dati_))) << c.caso;
        // None of these answers is retried, so no wait is ever requested.
        EXPECT_TRUE(sveglia_.attese.empty()) << c.caso;
    }
    EXPECT_EQ(firme_sbagliate_, 0);
}

TEST_F(Arruolamento, GliErroriTemporaneiSiRiprovanoConAttesaCheRaddoppia) {
    // A body of exactly 10 MiB is read (the status decides); one byte more is a read error.
    for (const auto& [misura, inizio] : {std::pair{cloud_link::http::MASSIMO_CORPO, std::string("stato 500: senza motivo")},
                                        {cloud_link::http::MASSIMO_CORPO + 1, std::string("leggo la risposta: ")}}) {
        sveglia_.attese.clear();
        cloud([misura] { return Risposta::json(500, std::string(misura, ' ')); });
        const auto prima = richieste();
        const auto r = arruola_con(3);
        EXPECT_TRUE(motivo(r).starts_with(inizio)) << motivo(r);
        EXPECT_EQ(nome_causa(causa(r)), "Altro");
        // Three attempts, three requests each time, measured from the count before the call
        // because the double keeps every earlier request.
        EXPECT_EQ(richieste() - prima, 3u);
        ASSERT_EQ(sveglia_.attese.size(), 2u);  // none after the last attempt
        EXPECT_GE(sveglia_.attese[0], 1s);
        // Each wait is its base plus less than a quarter of it: the first lies in [1 s, 1.25 s),
        // the second in [2 s, 2.5 s).
        EXPECT_LT(sveglia_.attese[0], 1250ms);
        EXPECT_GE(sveglia_.attese[1], 2s);
        EXPECT_LT(sveglia_.attese[1], 2500ms);
        EXPECT_TRUE(token_presente());
    }

    // The start-up budget: 1, 2, 4 ... seconds, then 60 every time.
    sveglia_.attese.clear();
    cloud([] { return Risposta::json(503, R"({"error":"manutenzione"})"); });
    // Nine attempts give eight waits; the doubling 1, 2 ... 32 would reach 64 s next, but the cap
    // of 60 s takes over.
    const auto r = arruola_con(9, 60s);
    EXPECT_EQ(motivo(r), "stato 503: manutenzione");
    const std::vector<Durata> basi = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    ASSERT_EQ(sveglia_.attese.size(), basi.size());
    for (std::size_t i = 0; i < basi.size(); ++i) {
        EXPECT_GE(sveglia_.attese[i], basi[i]);
        // The upper bound allows the base plus a quarter, such as 75 s when the base is 60 s.
        EXPECT_LE(sveglia_.attese[i], basi[i] + basi[i] / 4);
    }
    std::size_t avvisi = 0;
    for (const auto& e : log_->eventi()) avvisi += e.messaggio == "arruolamento non concluso";
    // log_ collects events for the whole test, so the count adds one warning per attempt: 3 for
    // each of the two body sizes and 9 for the budget run.
    EXPECT_EQ(avvisi, 3u + 3u + 9u);
}

TEST_F(Arruolamento, UsciteSenzaDomandeAlCloud) {
    ScrittoreIdentita scrittore;
    ContestoArruolamento ctx{1s, 4s, 3, fonte_, *client_, scrittore, iw::NOME_CHIAVE_DISPOSITIVO, iw::CUSTODI, sveglia_};
    // A fresh sink, so the check below sees only what the call without a cloud logs.
    log_ = std::make_shared<comune::registro::StratoMemoria>();
    comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {log_});
    // An empty API address ends the call as SenzaCloud and logs nothing.
    EXPECT_TRUE(std::holds_alternative<risultato::SenzaCloud>(arruola(dati_, "", ctx)));
    EXPECT_TRUE(log_->eventi().empty());

    // No attempts allowed: the key is made and the request prepared, nothing is sent.
    cloud([] { return Risposta::json(200, accettato()); });
    // With zero attempts the preparation still runs and logs, but the loop never sends.
    const auto zero = arruola_con(0);
    EXPECT_EQ(motivo(zero), "tentativi finiti");
    EXPECT_TRUE(log_->contiene("questo PC non e' arruolato: provo ad arruolarmi"));
    EXPECT_EQ(richieste(), 0u);

    reg::cancella_chiave(reg::Radice::HKLM, CHIAVE_ARRUOLAMENTO, reg::KEY_ALL_ACCESS);
    // With the enrolment key deleted there is no token, and the result is SenzaToken.
    EXPECT_TRUE(std::holds_alternative<risultato::SenzaToken>(arruola_con(3)));

    fs::create_directories(dati_);
    std::ofstream(iw::identita::percorso_identita(dati_)) << "{rotto";
    // An identity file that does not parse stops enrolment without asking the cloud.
    EXPECT_EQ(motivo(arruola_con(3)), "identita' illeggibile");
    EXPECT_EQ(richieste(), 0u);
}

TEST_F(Arruolamento, DueArruolamentiAccettatiInsiemeScrivonoUnaVolta) {
    // The cloud answers only when both requests are in, each with its own identifier.
    std::barrier entrambe(2);
    std::atomic<int> numero{0};
    cloud([&] {
        const int n = numero++;
        entrambe.arrive_and_wait();
        return Risposta::json(200, accettato(n == 0 ? "aaaaaaaaaaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbbbbbbbbbb"));
    });
    // The key is there already, as on any PC after its first start.
    ASSERT_TRUE(iw::chiave::custodisci(iw::NOME_CHIAVE_DISPOSITIVO, iw::CUSTODI));
    RisultatoArruolamento uno, due;
    {
        std::jthread a([&] { uno = arruola_con(1); });
        std::jthread b([&] {
            // The second thread reads its token from memory rather than the registry, with its own
            // client, writer and clock, and a single attempt.
            TokenDato dato({"tok-2", std::nullopt});
            ScrittoreIdentita scrittore;
            Sveglia sveglia;
            auto client = *cloud_link::http::client_richieste();
            ContestoArruolamento ctx{1s, 4s, 1, dato, *client, scrittore, iw::NOME_CHIAVE_DISPOSITIVO, iw::CUSTODI, sveglia};
            due = arruola(dati_, api_.indirizzo(), ctx);
        });
    }
    const auto* scritto = std::get_if<risultato::Arruolato>(&uno) ? std::get_if<risultato::Arruolato>(&uno)
                                                                  : std::get_if<risultato::Arruolato>(&due);
    const auto* trovato = std::get_if<risultato::GiaArruolato>(&uno) ? std::get_if<risultato::GiaArruolato>(&uno)
                                                                     : std::get_if<risultato::GiaArruolato>(&due);
    ASSERT_TRUE(scritto && trovato) << uno.index() << " " << due.index();
    // The thread that lost the race reports the identity that the winner wrote, and the file holds
    // that same device id.
    EXPECT_EQ(trovato->device_id, scritto->device_id);
    EXPECT_EQ(iw::identita::leggi_identita(dati_).value()->deviceId, scritto->device_id);
    EXPECT_TRUE(log_->contiene("questo PC si e' arruolato mentre aspettavo il cloud"));
}

// ---- The context's providers ---------------------------------------------------------------------

TEST_F(Arruolamento, ValoriDelRegistro) {
    auto k = reg::Chiave::crea(reg::Radice::HKLM, "SOFTWARE\\Prova", reg::KEY_ALL_ACCESS);
    // The value contains an embedded NUL; reading keeps only what comes before it.
    k->scrivi("Nul", reg::Valore::sz(std::string("prima\0dopo", 10)));
    // A leading no-break space and a trailing tab are trimmed as well.
    k->scrivi("Spazi", reg::Valore::sz("\u00A0 testo \t"));
    k->scrivi("Bianco", reg::Valore::sz(" \t "));
    k->scrivi("Numero", reg::Valore::dword(7));
    EXPECT_EQ(leggi_valore_hklm("SOFTWARE\\Prova", "Nul").value(), "prima");
    EXPECT_EQ(leggi_valore_hklm("SOFTWARE\\Prova", "Spazi").value(), "testo");
    // A value that is only blanks reads as absent, like a missing value or a missing key.
    EXPECT_EQ(leggi_valore_hklm("SOFTWARE\\Prova", "Bianco").value(), std::nullopt);
    EXPECT_EQ(leggi_valore_hklm("SOFTWARE\\Prova", "Manca").value(), std::nullopt);
    EXPECT_EQ(leggi_valore_hklm("SOFTWARE\\Assente", "X").value(), std::nullopt);
    auto numero = leggi_valore_hklm("SOFTWARE\\Prova", "Numero");
    ASSERT_FALSE(numero);
    // A DWORD value read as a string is an error, not an absent value.
    EXPECT_EQ(numero.error().testo(), "lettura di SOFTWARE\\Prova: errore 1630 di Windows");

    // The name is kept up to 256 UTF-16 units; a character beyond U+FFFF counts two.
    auto arr = reg::Chiave::apri(reg::Radice::HKLM, CHIAVE_ARRUOLAMENTO, reg::KEY_ALL_ACCESS);
    for (const auto& [nome, tenuto] : {std::pair{std::string(256, 'n'), true}, {std::string(257, 'n'), false},
                                       {[] { std::string s; for (int i = 0; i < 200; ++i) s += "\U0001F600"; return s; }(), false}}) {
        arr->scrivi("Name", reg::Valore::sz(nome));
        // A name that is too long is dropped while the token is still returned.
        EXPECT_EQ(leggi_token_registro().value()->nome.has_value(), tenuto) << nome.size();
    }
    EXPECT_TRUE(log_->contiene("il nome posato dall'MSI e' troppo lungo"));

    // Forgetting: whatever is left goes; a missing key is nothing to forget.
    arr->cancella_valore("Token");
    arr->cancella_valore("Name");
    // "Groups" is still there after Token and Name are deleted by hand; forgetting removes it too.
    ASSERT_TRUE(dimentica_token_registro());
    EXPECT_TRUE(arr->nomi_valori().value().empty());
    reg::cancella_chiave(reg::Radice::HKLM, CHIAVE_ARRUOLAMENTO, reg::KEY_ALL_ACCESS);
    // Forgetting when the key no longer exists still succeeds, and reading then gives no token.
    EXPECT_TRUE(dimentica_token_registro());
    EXPECT_FALSE(leggi_token_registro().value());

    // An in-memory source returns exactly what it was given, even an empty token. After dimentica
    // it still returns the name.
    TokenDato dato({"", "n"});
    EXPECT_EQ(dato.leggi().value()->token, "");
    EXPECT_TRUE(dato.dimentica());
    EXPECT_EQ(dato.leggi().value()->nome, "n");
}

TEST(Descrizioni, VersioneDiWindows) {
    char modello[] = "/tmp/versione-XXXXXX";
    const fs::path radice = ::mkdtemp(modello);
    ::setenv("TOLVA_REGISTRO", radice.c_str(), 1);
    const struct {
        const char* prodotto;
        const char* versione;
        const char* build;
        const char* atteso;
    } casi[] = {
        {"Windows 10 Pro", "22H2", "19045", "Windows 10 Pro 22H2 (build 19045)"},
        {"Windows 10 Pro", "22H2", "22000", "Windows 11 Pro 22H2 (build 22000)"},
        {"Windows 10 Pro", "23H2", "+22631", "Windows 11 Pro 23H2 (build +22631)"},
        {"Windows 10 Pro", "", "abc", "Windows 10 Pro (build abc)"},
        {"windows 10 Pro", "", "22631", "windows 10 Pro (build 22631)"},
        {"", "", "", "Windows"},
    };
    for (const auto& c : casi) {
        // The key is recreated for each case, so no value carries over from the previous one.
        reg::cancella_chiave(reg::Radice::HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", reg::KEY_ALL_ACCESS);
        auto k = reg::Chiave::crea(reg::Radice::HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", reg::KEY_ALL_ACCESS);
        if (*c.prodotto) k->scrivi("ProductName", reg::Valore::sz(c.prodotto));
        if (*c.versione) k->scrivi("DisplayVersion", reg::Valore::sz(c.versione));
        if (*c.build) k->scrivi("CurrentBuildNumber", reg::Valore::sz(c.build));
        EXPECT_EQ(versione_windows(), c.atteso);
    }
    fs::remove_all(radice);
}

TEST(Descrizioni, TenantDallAttestazioneEOrario) {
    EXPECT_EQ(tenant_da_attestazione(attestazione(R"({"tenantId":"t-1"})")), "t-1");
    EXPECT_EQ(tenant_da_attestazione("h." + base64url(R"({"tenantId":"t-2"})")), "t-2");  // no third part needed
    // Each of these gives an empty tenant: no dot; '=' padding inside the middle part; a middle
    // part that is not JSON; an empty tenantId; a numeric tenantId; JSON that is not an object.
    for (const std::string& a : {std::string("senza-punti"), "h." + base64url(R"({"tenantId":"t"})") + "==.s",
                                "h." + base64url("non json") + ".s", attestazione(R"({"tenantId":""})"),
                                attestazione(R"({"tenantId":1})"), attestazione(R"(["tenantId"])")})
        EXPECT_EQ(tenant_da_attestazione(a), "") << a;

    EXPECT_EQ(rfc3339_di(1741338303), "2025-03-07T09:05:03Z");
    // Negative seconds are clamped to the epoch.
    EXPECT_EQ(rfc3339_di(-5), "1970-01-01T00:00:00Z");
    // Years beyond 9999 are written with all five digits.
    EXPECT_EQ(rfc3339_di(253402300800), "10000-01-01T00:00:00Z");
    EXPECT_EQ(adesso_rfc3339().size(), 20u);

    for (int i = 0; i < 200; ++i) {
        const Durata d = sovrappiu(2s);
        EXPECT_GE(d, 0s);
        // For a 2 s base, the extra wait stays between 0 and 499.5 ms, under a quarter of the
        // base.
        EXPECT_LE(d, 499500us);
    }
}

}  // namespace
