// The HTTPS transport against the cloud API double on 127.0.0.1, plain and over TLS.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cloud_api/server.hpp>
#include <cloud_link/http.hpp>

using namespace cloud_link::http;
using cloud_api::CloudApiFinta;
using cloud_api::Risposta;
using namespace std::chrono_literals;

namespace {

// Unwraps client_richieste so each test starts from a ready client, with a failure recorded
// through EXPECT_TRUE. Only the timeout test passes a limit other than LIMITE_RICHIESTA.
std::shared_ptr<ClientHttp> client(std::chrono::milliseconds limite = LIMITE_RICHIESTA) {
    auto c = client_richieste(limite);
    EXPECT_TRUE(c);
    return *c;
}

// The 401 status shows that the Date header is handed back whatever the status of the answer.
Risposta con_data(std::string data) {
    Risposta r = Risposta::json(401, R"({"error":"no"})");
    r.intestazioni.emplace_back("Date", std::move(data));
    return r;
}

// One POST handler per status echoes the request body after "eco:" and sets a fixed Date. Statuses
// 404, 429 and 500 still come back as a successful result with stato set, not as an error.
TEST(PostJson, OgniStatoTornaComeRispostaColCorpoELaData) {
    CloudApiFinta api;
    for (const unsigned stato : {200u, 404u, 429u, 500u})
        api.gestisci("POST", "/s" + std::to_string(stato), [stato](const cloud_api::Richiesta& r) {
            auto risposta = Risposta::json(stato, "eco:" + r.corpo);
            risposta.intestazioni.emplace_back("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
            return risposta;
        });
    auto c = client();
    for (const unsigned stato : {200u, 404u, 429u, 500u}) {
        // The body contains a non-ASCII letter (two bytes in UTF-8), so the echo check shows the
        // body travels both ways byte for byte.
        auto r = c->post_json(api.indirizzo() + "/s" + std::to_string(stato), R"({"a":"è"})");
        ASSERT_TRUE(r) << r.error().testo();
        EXPECT_EQ(r->stato, stato);
        EXPECT_EQ(r->corpo, R"(eco:{"a":"è"})");
        EXPECT_EQ(r->data, "Sun, 06 Nov 1994 08:49:37 GMT");
    }
    // The double records each request it receives, so four statuses give four requests. The header
    // lookup uses the lowercase name "content-type".
    const auto richieste = api.richieste();
    ASSERT_EQ(richieste.size(), 4u);
    EXPECT_EQ(richieste[0].metodo, "POST");
    EXPECT_EQ(richieste[0].intestazioni.at("content-type"), "application/json");
}

// Each case gives the Date the server sends (none for "/assente") and the data the client should
// report. Printable ASCII and tab pass through. A non-ASCII byte or DEL leaves data empty, and the
// request itself still succeeds.
TEST(PostJson, LaDataSiPassaSoloSeFattaDiCaratteriVisibili) {
    CloudApiFinta api;
    const struct {
        const char* percorso;
        std::optional<std::string> data;
        std::optional<std::string> attesa;
    } casi[] = {
        {"/ascii", "Thu, 29 Feb 2024 00:00:00 GMT", "Thu, 29 Feb 2024 00:00:00 GMT"},
        {"/tab", "Thu,\t29 Feb", "Thu,\t29 Feb"},
        {"/non-ascii", "Thu, 29 F\xC3\xA9" "b 2024 00:00:00 GMT", std::nullopt},
        {"/del", "Thu, 29 Feb\x7F", std::nullopt},
        {"/assente", std::nullopt, std::nullopt},
    };
    for (const auto& c : casi)
        api.gestisci("POST", c.percorso, [d = c.data](const cloud_api::Richiesta&) {
            // Cases without a date get a plain 401, so the Date header is the only thing that
            // changes between cases.
            return d ? con_data(*d) : Risposta::json(401, "{}");
        });
    auto cl = client();
    for (const auto& c : casi) {
        auto r = cl->post_json(api.indirizzo() + c.percorso, "{}");
        ASSERT_TRUE(r) << c.percorso << ": " << r.error().testo();
        EXPECT_EQ(r->data, c.attesa) << c.percorso;
    }
}

// MASSIMO_CORPO bytes are accepted and MASSIMO_CORPO + 1 are refused. A body that is not valid
// UTF-8 is refused too.
TEST(PostJson, IlCorpoArrivaFinoA10MiBEUnByteInPiuEUnErrore) {
    CloudApiFinta api;
    api.gestisci("POST", "/giusto", [](const cloud_api::Richiesta&) { return Risposta::json(200, std::string(MASSIMO_CORPO, 'a')); });
    api.gestisci("POST", "/troppo", [](const cloud_api::Richiesta&) { return Risposta::json(200, std::string(MASSIMO_CORPO + 1, 'a')); });
    api.gestisci("POST", "/non-utf8", [](const cloud_api::Richiesta&) { return Risposta::json(200, "\xFF\xFE"); });
    auto c = client();
    auto giusto = c->post_json(api.indirizzo() + "/giusto", "{}");
    ASSERT_TRUE(giusto) << giusto.error().testo();
    EXPECT_EQ(giusto->corpo.size(), MASSIMO_CORPO);
    for (const char* p : {"/troppo", "/non-utf8"}) {
        auto r = c->post_json(api.indirizzo() + p, "{}");
        ASSERT_FALSE(r) << p;
        // Both refusals share the prefix "leggo la risposta: ", so size and encoding are reported
        // as failures reading the answer.
        EXPECT_TRUE(r.error().testo().starts_with("leggo la risposta: ")) << r.error().testo();
    }
}

TEST(PostJson, SenzaRispostaEntroIlLimiteEUnErroreDelClient) {
    CloudApiFinta api;
    api.gestisci("POST", "/lento", [](const cloud_api::Richiesta&) {
        auto r = Risposta::json(200, "{}");
        // pausa_prima holds the answer for 5 s, far beyond the 300 ms client limit. The error text
        // contains "timed out".
        r.pausa_prima = 5s;
        return r;
    });
    auto r = client(300ms)->post_json(api.indirizzo() + "/lento", "{}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().testo().find("timed out"), std::string::npos) << r.error().testo();
}

// post_json refuses plain http to any host other than this machine, any scheme other than http or
// https, and anything that is not a URL. Each refusal starts with "l'indirizzo ".
TEST(PostJson, InChiaroSoloVersoQuestoComputer) {
    auto c = client();
    for (const char* url : {"http://192.0.2.1/enroll", "http://example.com/enroll", "ftp://127.0.0.1/x", "non un indirizzo"}) {
        auto r = c->post_json(url, "{}");
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().testo().starts_with("l'indirizzo ")) << r.error().testo();
    }
    CloudApiFinta api;
    // rfind(':') keeps the colon, so for an address ending in ":41234" porta is ":41234", ready to
    // be joined to another host name.
    const std::string porta = api.indirizzo().substr(api.indirizzo().rfind(':'));
    for (const std::string_view base : {"http://localhost", "http://127.0.0.1"}) {
        auto r = c->post_json(std::string(base) + porta + "/x", "{}");
        ASSERT_TRUE(r) << base << ": " << r.error().testo();
        // No handler exists for "/x", so a 404 proves that both loopback names reached the double
        // in clear.
        EXPECT_EQ(r->stato, 404);
    }
}

TEST(RadiciTls, LeRadiciPubblicheEQuelleProprie) {
    const auto certificati = cloud_api::CertificatiDiProva::nuovi();
    // With no own CA, the client trusts only the public roots. More than 100 of them shows a real
    // store was loaded.
    auto pubbliche = radici_tls(std::nullopt);
    ASSERT_TRUE(pubbliche);
    EXPECT_GT(numero_radici_pubbliche(), 100u);
    EXPECT_EQ((*pubbliche)->numero_radici(), numero_radici_pubbliche());

    // A private key block next to the CA adds nothing: exactly one root is added.
    auto con_chiave = radici_tls(certificati.ca_pem + certificati.chiave_server_pem);
    ASSERT_TRUE(con_chiave) << con_chiave.error().testo();
    EXPECT_EQ((*con_chiave)->numero_radici(), numero_radici_pubbliche() + 1);

    // A key with no certificate is an error whose full text is pinned at 167 characters, so any
    // change to the message shows up here.
    auto solo_chiave = radici_tls(certificati.chiave_server_pem);
    ASSERT_FALSE(solo_chiave);
    EXPECT_EQ(solo_chiave.error().testo().size(), 167u);
    EXPECT_TRUE(solo_chiave.error().testo().starts_with("la CA propria (`[cloud] ca_file`) non contiene nessun certificato"));

    // Text that is not PEM, and a certificate block whose body does not decode, both fail with the
    // "la CA propria non si legge: " prefix.
    for (const std::string_view testo : {"questo non e' PEM", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n"}) {
        auto r = radici_tls(testo);
        ASSERT_FALSE(r) << testo;
        EXPECT_TRUE(r.error().testo().starts_with("la CA propria non si legge: ")) << r.error().testo();
    }
}

// The double serves TLS under the test CA. A client with public roots only fails the handshake,
// with "certificate" in the error, while the client from radici_tls(ca_pem) gets through.
TEST(RadiciTls, LaCaPropriaApreLaStradaSoloAlClientDegliAggiornamenti) {
    const auto certificati = cloud_api::CertificatiDiProva::nuovi();
    CloudApiFinta api(certificati);
    api.gestisci("GET", "/rilasci/stabile", [](const cloud_api::Richiesta&) { return Risposta::json(200, "manifesto"); });
    api.gestisci("POST", "/enroll", [](const cloud_api::Richiesta&) { return Risposta::json(200, "{}"); });

    // A request client trusts the public roots alone.
    auto r = client()->post_json(api.indirizzo() + "/enroll", "{}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().testo().find("certificate"), std::string::npos) << r.error().testo();

    auto aggiornamenti = radici_tls(certificati.ca_pem);
    ASSERT_TRUE(aggiornamenti);
    // get_con_scadenza returns once the headers are in. lunghezza is 9, the size of "manifesto",
    // before any body byte is read.
    auto g = (*aggiornamenti)->get_con_scadenza(api.indirizzo() + "/rilasci/stabile", 10s);
    ASSERT_TRUE(g) << g.error().testo();
    EXPECT_EQ(g->stato, 200);
    EXPECT_EQ(g->lunghezza, 9u);
    std::string corpo;
    // A 4-byte buffer gets at most 4 bytes per leggi, so "manifesto" takes at least three reads
    // before the 0 that ends the body.
    std::array<std::byte, 4> buffer;
    while (true) {
        auto n = g->corpo->leggi(buffer);
        ASSERT_TRUE(n) << n.error().testo();
        if (*n == 0) break;
        corpo.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(corpo, "manifesto");
}

TEST(GetConScadenza, TornaConLeIntestazioniEIlCorpoFermoScadeMentreSiLegge) {
    CloudApiFinta api;
    api.gestisci("GET", "/pacchetto", [](const cloud_api::Richiesta&) {
        // The 5 s in the last field holds back the body, while the headers arrive at once.
        Risposta r{200, std::string(1000, 'p'), {}, {}, 5s};
        return r;
    });
    api.gestisci("GET", "/assente", [](const cloud_api::Richiesta&) { return Risposta::json(404, "{}"); });
    auto c = client();

    // A 404 comes back as a result with stato 404, not as an error.
    auto assente = c->get_con_scadenza(api.indirizzo() + "/assente", 5s);
    ASSERT_TRUE(assente);
    EXPECT_EQ(assente->stato, 404);

    // The headers are in long before the body: the call returns, and reading runs into the limit.
    auto g = c->get_con_scadenza(api.indirizzo() + "/pacchetto", 500ms);
    ASSERT_TRUE(g) << g.error().testo();
    EXPECT_EQ(g->stato, 200);
    EXPECT_EQ(g->lunghezza, 1000u);
    std::array<std::byte, 64> buffer;
    // The first read runs into the 500 ms limit given at the call, so the limit covers the body as
    // well as the headers.
    auto n = g->corpo->leggi(buffer);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().testo().find("timed out"), std::string::npos) << n.error().testo();
}

TEST(GetConScadenza, UnaRedirezioneSeguitaDaLoStatoELaLunghezzaDellaRispostaFinale) {
    const auto certificati = cloud_api::CertificatiDiProva::nuovi();
    CloudApiFinta api(certificati);
    api.gestisci("GET", "/vecchio", [&](const cloud_api::Richiesta&) {
        // The lambda captures api by reference so the Location can point back to the same TLS
        // double.
        Risposta r{302, "spostato", {{"Location", api.indirizzo() + "/nuovo"}}, {}, {}};
        return r;
    });
    api.gestisci("GET", "/nuovo", [](const cloud_api::Richiesta&) { return Risposta::json(200, "manifesto"); });
    auto c = radici_tls(certificati.ca_pem);
    ASSERT_TRUE(c);
    auto g = (*c)->get_con_scadenza(api.indirizzo() + "/vecchio", 10s);
    ASSERT_TRUE(g) << g.error().testo();
    // The redirect is followed: stato and lunghezza are those of the final 200 answer, not the
    // 302's "spostato" body.
    EXPECT_EQ(g->stato, 200);
    EXPECT_EQ(g->lunghezza, 9u);
    std::string corpo;
    std::array<std::byte, 64> buffer;
    // The loop also stops on a read error, and the final comparison then catches the short body.
    for (auto n = g->corpo->leggi(buffer); n && *n; n = g->corpo->leggi(buffer))
        corpo.append(reinterpret_cast<const char*>(buffer.data()), *n);
    EXPECT_EQ(corpo, "manifesto");
}

// The body arrives in curl's pieces of its own size and is handed out in the caller's: whatever
// the buffer, every byte comes once and in order, also over TLS.
TEST(GetConScadenza, IlCorpoArrivaInteroConOgniBuffer) {
    const auto certificati = cloud_api::CertificatiDiProva::nuovi();
    CloudApiFinta api(certificati);
    // 1,000,003 bytes is not a multiple of any buffer size used, so the last read is a short one.
    // Each byte depends on its index, so a lost, repeated or reordered chunk changes the content.
    std::string pacchetto(1'000'003, '\0');
    for (std::size_t i = 0; i < pacchetto.size(); ++i) pacchetto[i] = static_cast<char>((i * 2654435761u) >> 13);
    api.gestisci("GET", "/pacchetto", [&](const cloud_api::Richiesta&) { return Risposta{200, pacchetto, {}, {}, {}}; });
    auto c = radici_tls(certificati.ca_pem);
    ASSERT_TRUE(c);
    // Three buffer sizes, from far smaller than the body up to about a fifth of it.
    for (const std::size_t misura : {std::size_t{1000}, std::size_t{65'536}, std::size_t{200'000}}) {
        SCOPED_TRACE(misura);
        // A fresh request for each size, because reading consumes the body.
        auto g = (*c)->get_con_scadenza(api.indirizzo() + "/pacchetto", 10s);
        ASSERT_TRUE(g) << g.error().testo();
        std::string corpo;
        std::vector<std::byte> buffer(misura);
        while (true) {
            auto n = g->corpo->leggi(buffer);
            ASSERT_TRUE(n) << n.error().testo();
            if (*n == 0) break;
            // leggi never returns more than the caller's buffer holds.
            ASSERT_LE(*n, misura);
            corpo.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
        // EXPECT_TRUE on == avoids printing a megabyte-sized string on a mismatch; only the size
        // is shown.
        EXPECT_TRUE(corpo == pacchetto) << corpo.size() << " byte";
    }
}

TEST(GetConScadenza, InChiaroVersoQualunqueHostPercheNonPortaSegreti) {
    // 0.0.0.0 reaches this machine without being one of its loopback names: it stands for any host.
    CloudApiFinta api;
    api.gestisci("GET", "/pacchetto.msi", [](const cloud_api::Richiesta&) { return Risposta{200, "MSI", {}, {}, {}}; });
    api.gestisci("POST", "/enroll", [](const cloud_api::Richiesta&) { return Risposta::json(200, "{}"); });
    const std::string porta = api.indirizzo().substr(api.indirizzo().rfind(':'));
    auto c = client();
    auto g = c->get_con_scadenza("http://0.0.0.0" + porta + "/pacchetto.msi", 10s);
    ASSERT_TRUE(g) << g.error().testo();
    EXPECT_EQ(g->stato, 200);
    // A request with a token or a signature still goes in clear only to this computer's names.
    auto p = c->post_json("http://0.0.0.0" + porta + "/enroll", "{}");
    ASSERT_FALSE(p);
    // The refusal names the address it rejected.
    EXPECT_TRUE(p.error().testo().starts_with("l'indirizzo http://0.0.0.0")) << p.error().testo();
    // A scheme other than http or https is refused for the GET too.
    EXPECT_FALSE(c->get_con_scadenza("ftp://0.0.0.0" + porta + "/x", 10s));
}

}  // namespace

namespace {

// The GET for answers that decide trust: https anywhere, plain http only to this machine, never a
// redirect to plain http.
TEST(GetFidato, InChiaroSoloVersoQuestoComputerENessunaRedirezioneInChiaro) {
    // The plain double and the TLS double both serve an empty key set at /jwks. The TLS one also
    // redirects to each of them.
    const auto certificati = cloud_api::CertificatiDiProva::nuovi();
    CloudApiFinta in_chiaro;
    in_chiaro.gestisci("GET", "/jwks", [](const cloud_api::Richiesta&) { return Risposta::json(200, R"({"keys":[]})"); });
    CloudApiFinta sicuro(certificati);
    sicuro.gestisci("GET", "/jwks", [](const cloud_api::Richiesta&) { return Risposta::json(200, R"({"keys":[]})"); });
    sicuro.gestisci("GET", "/verso-chiaro", [&](const cloud_api::Richiesta&) {
        return Risposta{302, "", {{"Location", in_chiaro.indirizzo() + "/jwks"}}, {}, {}};
    });
    sicuro.gestisci("GET", "/verso-sicuro", [&](const cloud_api::Richiesta&) {
        return Risposta{302, "", {{"Location", sicuro.indirizzo() + "/jwks"}}, {}, {}};
    });
    const std::string porta = in_chiaro.indirizzo().substr(in_chiaro.indirizzo().rfind(':'));
    auto c = radici_tls(certificati.ca_pem);
    ASSERT_TRUE(c);
    const struct {
        std::string url;
        bool accettato;
    } casi[] = {
        {"http://0.0.0.0" + porta + "/jwks", false},  // any other host
        {sicuro.indirizzo() + "/verso-chiaro", false},
        {"http://127.0.0.1" + porta + "/jwks", true},
        {"http://localhost" + porta + "/jwks", true},
        {sicuro.indirizzo() + "/jwks", true},
        {sicuro.indirizzo() + "/verso-sicuro", true},
    };
    for (const auto& caso : casi) {
        auto g = (*c)->get_fidato(caso.url, 10s);
        if (caso.accettato) {
            ASSERT_TRUE(g) << caso.url << ": " << g.error().testo();
            EXPECT_EQ(g->stato, 200) << caso.url;
            continue;
        }
        // Refused before any answer is taken as the key set: an error, or never the final 200.
        EXPECT_TRUE(!g || g->stato != 200) << caso.url;
    }
    // Only the loopback requests reached the plain server: the redirect to it was not followed.
    EXPECT_EQ(in_chiaro.richieste().size(), 2u);
}

}  // namespace
