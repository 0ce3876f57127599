/*
 * Builds, signs, sends and interprets the enrolment request to the cloud api. firma_richiesta
 * signs a text made of a fixed label, the token, the public key and the current Unix seconds, then
 * stores that timestamp and the base64 signature in the request. invia_arruolamento refuses an
 * unsigned request, serialises it to JSON, POSTs it to <api>/enroll and passes the response to
 * leggi_risposta. The HTTP status chooses the outcome: 200 is parsed strictly, 400 and 409 are
 * refusals, 401 carries the clock offset taken from the Date header, and anything else, including
 * a transport failure, is temporary.
 */
#include <tolva_agent/arruolamento/richiesta.hpp>

#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include <comune/json_rigoroso.hpp>
#include <comune/utf8.hpp>

namespace tolva_agent::identita {

using comune::Errore;
using comune::fallisce;
namespace esiti = tolva_agent::identita::esito;

namespace {

std::int64_t secondi_unix_adesso() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 reads as 0.
    return s < 0 ? 0 : s;
}

// Days from 1970-01-01 to a proleptic Gregorian date (no range check).
std::int64_t giorni_da_civile(std::int64_t a, std::int64_t m, std::int64_t g) {
    // Moves January and February into the previous year so that leap days fall at the end. For
    // example, 1970-01-01 gives a 1969, era 4, ae 369, gdA 306, gdE 135080, and a result of 0
    // days.
    a -= m <= 2;
    const std::int64_t era = (a >= 0 ? a : a - 399) / 400;
    const std::int64_t ae = a - era * 400;
    const std::int64_t gdA = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + g - 1;
    const std::int64_t gdE = ae * 365 + ae / 4 - ae / 100 + gdA;
    return era * 146097 + gdE - 719468;
}

struct Civile {
    std::int64_t anno, mese, giorno;
};
Civile civile_da_giorni(std::int64_t z) {
    z += 719468;
    // Rounds down for negative z, so dates before year 0 fall in the right era.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t ge = z - era * 146097;
    const std::int64_t ae = (ge - ge / 1460 + ge / 36524 - ge / 146096) / 365;
    const std::int64_t ga = ge - (365 * ae + ae / 4 - ae / 100);
    const std::int64_t mp = (5 * ga + 2) / 153;
    const std::int64_t g = ga - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp + (mp < 10 ? 3 : -9);
    return {ae + era * 400 + (m <= 2), m, g};
}

// A decimal integer with an optional sign, as a signed 64-bit number.
std::optional<std::int64_t> intero(std::string_view t) {
    bool negativo = false;
    // At most one sign is accepted; a lone sign or an empty text is rejected.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negativo = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        // Rejects the digit before multiplying whenever v*10+9 could exceed the uint64 range.
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // The negative limit is one larger, so "-9223372036854775808" passes and 0 - v wraps to the
    // int64 minimum.
    const std::uint64_t limite = negativo ? 9223372036854775808ull : 9223372036854775807ull;
    if (v > limite) return std::nullopt;
    return negativo ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// Empty fields are kept: "a  b" split on a space gives a, an empty part and b, and an empty text
// gives one empty part.
std::vector<std::string_view> dividi(std::string_view t, char sep) {
    std::vector<std::string_view> parti;
    std::size_t inizio = 0;
    while (true) {
        const auto pos = t.find(sep, inizio);
        parti.push_back(t.substr(inizio, pos == std::string_view::npos ? std::string_view::npos : pos - inizio));
        if (pos == std::string_view::npos) break;
        inizio = pos + 1;
    }
    return parti;
}

// The `error` text of an error body, when it has one.
std::optional<std::string> testo_errore(std::string_view corpo) {
    // Parsed with the limited reader; anything other than an object with a string error yields
    // empty.
    const auto letto = comune::json::leggi_limitato(corpo);
    if (!letto || !letto->is_object()) return std::nullopt;
    const auto& j = *letto;
    auto it = j.find("error");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

EsitoInvio accettato(std::string_view corpo) {
    // Any fault in a 200 body is Temporaneo, not Rifiutato, so a garbled success is handled like a
    // transient failure.
    auto j = comune::json::leggi_rigoroso(corpo);
    if (!j) return esiti::Temporaneo{fmt::format("risposta illeggibile: {}", j.error().testo())};
    if (!j->is_object()) return esiti::Temporaneo{"risposta illeggibile: serve un oggetto JSON"};
    for (const char* chiave : {"deviceId", "attestation"}) {
        auto it = j->find(chiave);
        if (it == j->end()) return esiti::Temporaneo{fmt::format("risposta illeggibile: manca `{}`", chiave)};
        if (!it->is_string()) return esiti::Temporaneo{fmt::format("risposta illeggibile: `{}` non e' un testo", chiave)};
    }
    // jwks must be present but may be of any JSON type.
    if (!j->contains("jwks")) return esiti::Temporaneo{"risposta illeggibile: manca `jwks`"};
    esiti::Accettato a{(*j)["deviceId"].get<std::string>(), (*j)["attestation"].get<std::string>(), (*j)["jwks"]};
    // Empty deviceId or attestation strings also count as unreadable.
    if (a.deviceId.empty() || a.attestation.empty()) return esiti::Temporaneo{"risposta senza deviceId o attestazione"};
    return a;
}

}  // namespace

std::string corpo_json(const RichiestaArruolamento& r) {
    // ordered_json keeps keys in insertion order; name and mode are left out entirely when unset.
    nlohmann::ordered_json j;
    j["token"] = r.token;
    j["publicKey"] = r.publicKey;
    j["keyBacking"] = r.keyBacking;
    j["hostname"] = r.hostname;
    if (r.name) j["name"] = *r.name;
    j["osVersion"] = r.osVersion;
    j["arch"] = r.arch;
    if (r.mode) j["mode"] = *r.mode;
    j["timestamp"] = r.timestamp;
    j["signature"] = r.signature;
    // dump throws on invalid UTF-8 in any string, and invia_arruolamento catches that.
    return j.dump();
}

std::string messaggio_arruolamento(std::string_view token, std::string_view chiave_pubblica, std::uint64_t timestamp) {
    // The parts are concatenated with no separator, with the timestamp written in decimal.
    return fmt::format("{}{}{}{}", ETICHETTA_ARRUOLAMENTO, token, chiave_pubblica, timestamp);
}

Risultato<void> firma_richiesta(const identita_win::ChiaveMacchina& chiave, RichiestaArruolamento& richiesta) {
    const auto trascorso = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch fails here instead of signing a wrapped unsigned timestamp.
    if (trascorso.count() < 0)
        return std::unexpected(Errore("l'orologio segna un istante precedente all'epoca Unix")
                                   .contesto("l'orologio di questo PC e' prima del 1970"));
    const auto timestamp = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(trascorso).count());
    auto firma = identita_win::chiave::firma(chiave, messaggio_arruolamento(richiesta.token, richiesta.publicKey, timestamp));
    if (!firma) return std::unexpected(std::move(firma.error().contesto("firmo la richiesta di arruolamento")));
    // timestamp and signature are written only after signing succeeds, so a failure leaves the
    // request fields unchanged.
    richiesta.timestamp = timestamp;
    richiesta.signature = identita_win::base64(*firma);
    return {};
}

EsitoInvio leggi_risposta(const cloud_link::http::RispostaHttp& r) {
    switch (r.stato) {
        case 200: return accettato(r.corpo);
        case 400: {
            const auto e = testo_errore(r.corpo);
            return esiti::Rifiutato{fmt::format("richiesta rifiutata dallo schema dell'api ({})", e.value_or("senza motivo"))};
        }
        case 401: {
            std::optional<std::int64_t> sfasamento;
            if (r.data)
                if (const auto cloud = leggi_data_http(*r.data)) sfasamento = secondi_unix_adesso() - *cloud;
            return esiti::NonAutorizzato{testo_errore(r.corpo).value_or("senza motivo"), sfasamento};
        }
        case 409: return esiti::Rifiutato{testo_errore(r.corpo).value_or("senza motivo")};
        // Every other status, including 5xx, is temporary.
        default: return esiti::Temporaneo{fmt::format("stato {}: {}", r.stato, testo_errore(r.corpo).value_or("senza motivo"))};
    }
}

Risultato<EsitoInvio> invia_arruolamento(std::string_view api, const RichiestaArruolamento& richiesta,
                                         cloud_link::http::TrasportoHttp& trasporto) {
    if (!richiesta.firmata()) return fallisce("la richiesta di arruolamento non e' firmata: serve firma_richiesta");
    while (api.ends_with('/')) api.remove_suffix(1);
    const std::string url = fmt::format("{}/enroll", api);
    std::string corpo;
    try {
        corpo = corpo_json(richiesta);
    } catch (const std::exception& e) {
        return std::unexpected(Errore(e.what()).contesto("preparo la richiesta di arruolamento"));
    }
    auto risposta = trasporto.post_json(url, corpo);
    // A transport failure becomes a temporary outcome; only an unsigned request or a serialisation
    // failure is a Risultato error.
    if (!risposta) return EsitoInvio(esiti::Temporaneo{risposta.error().testo()});
    return leggi_risposta(*risposta);
}

// Expects the HTTP date form "Sun, 06 Nov 1994 08:49:37 GMT". Everything up to ", " is ignored,
// and the rest must be five fields separated by single spaces, ending in GMT.
std::optional<std::int64_t> leggi_data_http(std::string_view testo) {
    testo = comune::utf8::taglia_spazi(testo);
    const auto virgola = testo.find(", ");
    if (virgola == std::string_view::npos) return std::nullopt;
    const auto parti = dividi(testo.substr(virgola + 2), ' ');
    if (parti.size() != 5) return std::nullopt;
    for (const auto p : parti)
        if (p.empty()) return std::nullopt;
    static constexpr std::array<std::string_view, 12> MESI = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto giorno = intero(parti[0]);
    const auto anno = intero(parti[2]);
    std::int64_t mese = 0;
    for (std::size_t i = 0; i < MESI.size(); ++i)
        if (parti[1] == MESI[i]) mese = static_cast<std::int64_t>(i) + 1;
    if (!giorno || !anno || mese == 0 || parti[4] != "GMT") return std::nullopt;
    const auto ora_parti = dividi(parti[3], ':');
    if (ora_parti.size() != 3) return std::nullopt;
    const auto ore = intero(ora_parti[0]), minuti = intero(ora_parti[1]), secondi = intero(ora_parti[2]);
    if (!ore || !minuti || !secondi) return std::nullopt;
    // Seconds up to 60 are allowed, to admit a leap second.
    if (*ore < 0 || *ore > 23 || *minuti < 0 || *minuti > 59 || *secondi < 0 || *secondi > 60 || *giorno < 1 || *giorno > 31)
        return std::nullopt;
    // Years no clock will ever show are refused before the arithmetic could overflow.
    if (*anno < -1'000'000'000 || *anno > 1'000'000'000) return std::nullopt;
    // The round trip rejects impossible dates that passed the range checks, such as 31 Feb, which
    // comes back as 3 March.
    const std::int64_t giorni = giorni_da_civile(*anno, mese, *giorno);
    const Civile c = civile_da_giorni(giorni);
    if (c.anno != *anno || c.mese != mese || c.giorno != *giorno) return std::nullopt;
    // For example, "Thu, 01 Jan 1970 00:00:10 GMT" gives 0 days and returns 10.
    return giorni * 86400 + *ore * 3600 + *minuti * 60 + *secondi;
}

}  // namespace tolva_agent::identita
