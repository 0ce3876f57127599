/*
 * Enrols this PC with the cloud. arruola checks for an existing identity and a token, creates the
 * device key and builds a request describing the machine. It then sends the request with retries
 * and jittered backoff, and on acceptance writes the identity under a file lock. The helpers feed
 * it: nome_computer and versione_windows describe the host, tenant_da_attestazione pulls tenantId
 * out of the attestation, and sovrappiu adds jitter from estrai's per-thread draws. The token is
 * forgotten after acceptance and after a plain authorization failure, but kept when the clock is
 * off or the request is refused.
 */
#include <tolva_agent/arruolamento/arruolamento.hpp>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <comune/json_rigoroso.hpp>
#include <openssl/rand.h>

#include <cloud_link/protocollo.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/ambiente.hpp>

#include <tolva_agent/arruolamento/richiesta.hpp>
#include <tolva_agent/policy/percorsi.hpp>
#include <tolva_agent/policy/policy.hpp>

namespace tolva_agent::arruolamento {

namespace iw = identita_win;
namespace esito = tolva_agent::identita::esito;
using comune::registro::Testo;
using namespace risultato;

namespace {

constexpr std::string_view TARGET = "tolva_agent::arruolamento";

void errore(std::string m, std::vector<comune::registro::Campo> c = {}) { comune::registro::error(TARGET, std::move(m), std::move(c)); }
void avviso(std::string m, std::vector<comune::registro::Campo> c = {}) { comune::registro::warn(TARGET, std::move(m), std::move(c)); }

// ---- The jitter's pseudo-random source: the link's SipHash-1-3 of nothing, under per-thread keys
// seeded once from the system's random generator, the first key growing by one at every draw.

std::uint64_t estrai() {
    // Keys are seeded once per thread from OpenSSL's generator. If that fails, a fixed pair is
    // used, so draws still work but repeat from run to run.
    thread_local std::array<std::uint64_t, 2> chiavi = [] {
        std::array<std::uint64_t, 2> k{};
        if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), sizeof k) != 1) k = {0x9E3779B97F4A7C15ull, 0};
        return k;
    }();
    const std::uint64_t r = cloud_link::motore::siphash13_vuoto(chiavi[0], chiavi[1]);
    // Bumping the first key makes each draw hash under different keys, so successive values differ
    // even though the hashed input is always empty.
    ++chiavi[0];
    return r;
}

// Decodes unpadded base64url: each character adds 6 bits, and a byte is emitted whenever 8 have
// gathered; trailing bits short of a byte are dropped. For example, "TWE" gives 18 bits, which is
// two bytes "Ma" with 2 bits left over. Any other character, '=' included, gives nullopt.
std::optional<std::string> base64url(std::string_view t) {
    std::string out;
    std::uint32_t accumulo = 0;
    int bit = 0;
    for (const char c : t) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else return std::nullopt;
        accumulo = (accumulo << 6) | static_cast<std::uint32_t>(v);
        bit += 6;
        if (bit >= 8) {
            bit -= 8;
            out.push_back(static_cast<char>((accumulo >> bit) & 0xFF));
        }
    }
    return out;
}

// An unsigned 32-bit decimal, one leading "+" allowed.
std::optional<std::uint32_t> u32(std::string_view t) {
    // A lone "+" leaves nothing and is refused below.
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // The check runs after every digit, so "4294967296" fails while v still fits in 64 bits.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::string valore_o_vuoto(std::string_view nome) {
    auto v = leggi_valore_hklm("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", nome);
    // A read error and a missing value both become an empty string.
    return v && *v ? **v : std::string();
}

}  // namespace

std::string_view nome_causa(CausaArruolamento c) {
    switch (c) {
        case CausaArruolamento::Chiave: return "Chiave";
        case CausaArruolamento::TokenRifiutato: return "TokenRifiutato";
        // Altro breaks out, so it shares the fallback with any value outside the listed cases.
        case CausaArruolamento::Altro: break;
    }
    return "Altro";
}

std::string nome_computer() {
    const std::string nome = piattaforma::ambiente::nome_computer();
    // An empty name or one that is not valid UTF-8 is replaced by "PC", so the request always
    // carries a valid hostname.
    if (nome.empty() || !comune::utf8::valido(nome)) return "PC";
    return nome;
}

std::string versione_windows() {
    const std::string build = valore_o_vuoto("CurrentBuildNumber");
    std::string prodotto = valore_o_vuoto("ProductName");
    if (prodotto.empty()) prodotto = "Windows";
    // Build numbers from 22000 up are Windows 11 even when ProductName still starts with "Windows
    // 10". For example, "Windows 10 Pro" with build 22631 and DisplayVersion 23H2 gives "Windows
    // 11 Pro 23H2 (build 22631)".
    if (const auto n = u32(build); n && *n >= 22000 && prodotto.starts_with("Windows 10")) prodotto.replace(0, 10, "Windows 11");
    const std::string versione = valore_o_vuoto("DisplayVersion");
    std::string testo = prodotto;
    if (!versione.empty()) testo += " " + versione;
    if (!build.empty()) testo += fmt::format(" (build {})", build);
    return testo;
}

std::string tenant_da_attestazione(std::string_view attestazione) {
    const auto punto = attestazione.find('.');
    if (punto == std::string_view::npos) return {};
    // The payload is the segment between the first and second dot; with no second dot it runs to
    // the end.
    std::string_view carico = attestazione.substr(punto + 1);
    carico = carico.substr(0, carico.find('.'));
    const auto byte = base64url(carico);
    if (!byte) return {};
    // Bad base64url, unparsable JSON, a non-object, or a missing or non-string tenantId all return
    // empty, which arruola refuses.
    const auto letto = comune::json::leggi_limitato(*byte);
    if (!letto || !letto->is_object()) return {};
    const auto& j = *letto;
    auto it = j.find("tenantId");
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

Durata sovrappiu(Durata attesa) {
    // frazione lies between 0 and 0.24975 in steps of 0.00025. For example, a draw ending in 400
    // gives 0.1, and with attesa 8 s the extra wait is 0.8 s.
    const double frazione = static_cast<double>(estrai() % 1000) / 1000.0 * 0.25;
    const auto secondi = std::chrono::duration_cast<std::chrono::seconds>(attesa);
    // The wait is split into whole seconds plus a remainder so it can be scaled as a double. The
    // 1e9 factors read the remainder and build the result as nanosecond counts.
    const double totale = static_cast<double>(secondi.count()) + static_cast<double>((attesa - secondi).count()) / 1e9;
    return Durata(static_cast<std::int64_t>(std::llround(totale * frazione * 1e9)));
}

RisultatoArruolamento arruola(const std::filesystem::path& cartella, std::string_view api, ContestoArruolamento& ctx) {
    // No API address means there is no cloud to enrol with, so nothing is touched.
    if (api.empty()) return SenzaCloud{};

    // An identity already present short-circuits to GiaArruolato; one that cannot be read fails
    // instead of being overwritten.
    auto presente = iw::identita::leggi_identita(cartella);
    if (!presente) {
        errore("identita' presente ma illeggibile", {{"errore", Testo{presente.error().testo()}}});
        return NonRiuscito{"identita' illeggibile", CausaArruolamento::Altro};
    }
    if (*presente) return GiaArruolato{(*presente)->deviceId};

    auto token = ctx.fonte_token.leggi();
    if (!token) {
        errore("non riesco a leggere il token di arruolamento", {{"errore", Testo{token.error().testo()}}});
        return NonRiuscito{"token illeggibile", CausaArruolamento::Altro};
    }
    // No stored token is not a failure; there is simply nothing to enrol with yet.
    if (!*token) return SenzaToken{};

    auto custodita = iw::chiave::custodisci(ctx.nome_chiave, ctx.custodi);
    if (!custodita) {
        errore("nessun custode per la chiave del dispositivo", {{"errore", Testo{custodita.error().testo()}}});
        return NonRiuscito{"chiave non creata", CausaArruolamento::Chiave};
    }
    // A key that fell back to software custody is still used. The reason is only logged, and
    // keyBacking reports it to the cloud.
    if (custodita->motivo) avviso("la chiave non sta nel TPM", {{"motivo", Testo{*custodita->motivo}}});
    const iw::Custodia custodia = custodita->software ? iw::Custodia::Software : iw::Custodia::Tpm;

    auto pem = iw::chiave_pubblica::pem_pubblica(custodita->chiave);
    if (!pem) {
        errore("non riesco a esportare la chiave pubblica", {{"errore", Testo{pem.error().testo()}}});
        return NonRiuscito{"chiave non esportabile", CausaArruolamento::Chiave};
    }

    identita::RichiestaArruolamento richiesta;
    richiesta.token = (*token)->token;
    richiesta.publicKey = std::move(*pem);
    richiesta.keyBacking = std::string(iw::testo_custodia(custodia));
    richiesta.hostname = nome_computer();
    richiesta.name = (*token)->nome;
    richiesta.osVersion = versione_windows();
    richiesta.arch = "x86_64";
    // A policy that cannot be read leaves mode unset instead of sending a default.
    if (auto p = policy::leggi_policy(percorsi::policy(cartella)); p)
        richiesta.mode = std::string(policy::testo(p->modo));
    else
        avviso("la policy locale non si legge: non dichiaro nessun pavimento al cloud", {{"errore", Testo{p.error().testo()}}});

    comune::registro::info(TARGET, "questo PC non e' arruolato: provo ad arruolarmi", {{"api", Testo{std::string(api)}}});

    std::optional<esito::Accettato> accettato;
    Durata attesa = ctx.attesa_iniziale;
    // With tentativi 0 the loop never runs, and the result is "tentativi finiti".
    for (std::uint64_t tentativo = 1; tentativo <= ctx.tentativi; ++tentativo) {
        // Signing sits inside the loop, so each attempt sends a freshly signed request; a signing
        // failure ends enrolment at once.
        if (auto f = identita::firma_richiesta(custodita->chiave, richiesta); !f) {
            errore("non riesco a firmare la richiesta di arruolamento", {{"errore", Testo{f.error().testo()}}});
            return NonRiuscito{"richiesta non firmata", CausaArruolamento::Chiave};
        }
        auto inviato = identita::invia_arruolamento(api, richiesta, ctx.trasporto);
        // A transport error is treated like a temporary cloud answer, so it is retried as well.
        identita::EsitoInvio e = inviato ? std::move(*inviato) : identita::EsitoInvio(esito::Temporaneo{inviato.error().testo()});

        if (auto* t = std::get_if<esito::Temporaneo>(&e)) {
            avviso("arruolamento non concluso", {{"tentativo", tentativo}, {"motivo", Testo{t->motivo}}});
            if (tentativo == ctx.tentativi) return NonRiuscito{t->motivo, CausaArruolamento::Altro};
            // The wait doubles up to attesa_massima, with up to 25% jitter added. For example,
            // starting at 2 s with a 30 s cap, the waits are 2, 4, 8, 16, 30, 30 s before jitter.
            ctx.dormiente.dormi(attesa + sovrappiu(attesa));
            attesa = std::min(attesa * 2, ctx.attesa_massima);
            continue;
        }
        if (auto* n = std::get_if<esito::NonAutorizzato>(&e)) {
            // A clock skew beyond 90 s either way may be the cause of the rejection, so the token
            // is kept for a later try.
            if (n->sfasamento && (*n->sfasamento > 90 || *n->sfasamento < -90)) {
                avviso("l'orologio di questo PC e' sfasato rispetto al cloud: il token resta, si riprova",
                       {{"scartoS", *n->sfasamento}, {"motivo", Testo{n->motivo}}});
                return NonRiuscito{fmt::format("orologio sfasato di {} s rispetto al cloud", *n->sfasamento),
                                   CausaArruolamento::Altro};
            }
            errore("token di arruolamento rifiutato", {{"motivo", Testo{n->motivo}}});
            // Only a plain authorization failure drops the token.
            if (auto d = ctx.fonte_token.dimentica(); !d)
                avviso("token non tolto dal registro", {{"errore", Testo{d.error().testo()}}});
            return NonRiuscito{n->motivo, CausaArruolamento::TokenRifiutato};
        }
        if (auto* r = std::get_if<esito::Rifiutato>(&e)) {
            errore("il cloud ha rifiutato la richiesta (400 o 409): il token resta, serve un umano", {{"motivo", Testo{r->motivo}}});
            return NonRiuscito{r->motivo, CausaArruolamento::Altro};
        }
        // Temporaneo, NonAutorizzato and Rifiutato are handled above, so whatever is left is read
        // as Accettato.
        accettato = std::move(std::get<esito::Accettato>(e));
        break;
    }
    if (!accettato) return NonRiuscito{"tentativi finiti", CausaArruolamento::Altro};

    const std::string tenant = tenant_da_attestazione(accettato->attestation);
    if (tenant.empty()) {
        errore("il cloud ha risposto con un'attestazione senza tenantId");
        return NonRiuscito{"attestazione senza tenantId", CausaArruolamento::Altro};
    }
    iw::Identita id;
    id.deviceId = accettato->deviceId;
    id.tenantId = tenant;
    id.attestation = accettato->attestation;
    id.keyBacking = custodia;
    id.chiave = {custodita->chiave.provider(), std::string(ctx.nome_chiave)};
    id.jwksCloud = std::move(accettato->jwks);
    id.arruolatoIl = adesso_rfc3339();

    std::optional<std::string> dacl;
    {
        // Other enrolments may run at once (the start-up thread, the desktop application,
        // --arruola): from the re-read to the rename only one of them holds the file.
        auto blocco = iw::identita::blocca(cartella);
        if (!blocco) {
            errore("arruolato ma l'identita' non si scrive", {{"errore", Testo{blocco.error().testo()}}});
            return NonRiuscito{"identita' non scritta", CausaArruolamento::Altro};
        }
        // Re-reading under the lock catches an identity written while this call waited on the
        // cloud. That identity is kept and this device id is discarded.
        auto riletta = iw::identita::leggi_identita(cartella);
        if (!riletta) {
            errore("identita' comparsa durante l'attesa ma illeggibile: non la sovrascrivo",
                   {{"errore", Testo{riletta.error().testo()}}});
            return NonRiuscito{"identita' illeggibile", CausaArruolamento::Altro};
        }
        if (*riletta) {
            const std::string esistente = (*riletta)->deviceId;
            avviso("questo PC si e' arruolato mentre aspettavo il cloud: tengo l'identita' che c'e'",
                   {{"deviceId", Testo{esistente}}, {"mio", Testo{id.deviceId}}});
            // The PC is enrolled either way, so the token is forgotten here as well.
            if (auto d = ctx.fonte_token.dimentica(); !d)
                avviso("token non tolto dal registro", {{"errore", Testo{d.error().testo()}}});
            return GiaArruolato{esistente};
        }
        auto scritta = iw::identita::scrivi_identita(cartella, id, ctx.scrittore);
        if (!scritta) {
            errore("arruolato ma l'identita' non si scrive", {{"errore", Testo{scritta.error().testo()}}});
            return NonRiuscito{"identita' non scritta", CausaArruolamento::Altro};
        }
        dacl = std::move(*scritta);
    }
    // The token is forgotten only after the lock is released; a failure to forget it is logged but
    // does not undo the enrolment.
    if (auto d = ctx.fonte_token.dimentica(); !d) avviso("token non tolto dal registro", {{"errore", Testo{d.error().testo()}}});
    comune::registro::info(TARGET, "PC arruolato",
                           {{"deviceId", Testo{id.deviceId}},
                            {"tenantId", Testo{id.tenantId}},
                            {"keyBacking", Testo{std::string(iw::testo_custodia(custodia))}},
                            {"dacl", Testo{dacl.value_or("non riletta")}}});
    return Arruolato{id.deviceId, std::string(iw::testo_custodia(custodia))};
}

}  // namespace tolva_agent::arruolamento
