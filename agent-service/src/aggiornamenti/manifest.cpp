/*
 * Checks a release manifest token and turns it into a `Manifest`, returning an `ErroreManifest` at
 * the first check that fails. The token is split on dots into exactly three parts. The header must
 * be a JSON object with `alg` ES256, an accepted `typ` and a `kid` found in `chiavi`. The
 * signature is checked over the raw `header.payload` text before the payload is decoded. The
 * payload then has its issuer, issue time and channel checked, and its version, minimum OS,
 * rollout and file list validated field by field.
 */
#include <tolva_agent/aggiornamenti/manifest.hpp>

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include <cloud_link/cripto.hpp>
#include <comune/utf8.hpp>

namespace tolva_agent::aggiornamenti {

namespace cr = cloud_link::cripto;
using Json = nlohmann::json;
using E = ErroreManifest;

namespace {

// base64url, then JSON, then an object.
std::expected<Json, E> segmento(std::string_view parte, std::string_view etichetta) {
    // The label names the segment in every error, so a failure says whether the header or the
    // payload was bad.
    auto byte = cr::da_base64url(parte);
    if (!byte) return std::unexpected(E{E::BustaJwt{fmt::format("{} non in base64url: {}", etichetta, byte.error().testo())}});
    Json j;
    try {
        j = Json::parse(byte->begin(), byte->end());
    } catch (const std::exception& e) {
        return std::unexpected(E{E::BustaJwt{fmt::format("{} non e' JSON: {}", etichetta, e.what())}});
    }
    // Valid JSON that is not an object, such as an array or a bare number, is refused here, so
    // every later `membro` lookup works on an object.
    if (!j.is_object()) return std::unexpected(E{E::BustaJwt{fmt::format("{} non e' un oggetto", etichetta)}});
    return j;
}

// The pointer points into `o` and lives only as long as `o`. A missing member gives nullptr, which
// `intero_u64` and `stringa_o_vuota` both accept.
const Json* membro(const Json& o, std::string_view nome) {
    const auto it = o.find(nome);
    return it == o.end() ? nullptr : &*it;
}

// Takes non-negative integers whether the JSON library stored them as unsigned or as signed. So 7
// gives 7, while -5, 7.5, "7", null or a missing member give nullopt.
std::optional<std::uint64_t> intero_u64(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// A missing or non-string member becomes the empty string, and callers treat empty as not given.
std::string stringa_o_vuota(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

std::expected<std::string, E> stringa_piena(const Json& o, std::string_view nome) {
    const Json* v = membro(o, nome);
    if (!v) return std::unexpected(E{E::CampoMancante{nome}});
    // A present key that is not a string, or is an empty string, is reported as malformed
    // (`CampoStorto`). An absent key is reported as missing (`CampoMancante`).
    if (!v->is_string() || v->get_ref<const std::string&>().empty()) return std::unexpected(E{E::CampoStorto{nome, "non e' una stringa piena"}});
    return v->get<std::string>();
}

bool esadecimale_64(std::string_view s) {
    // Either letter case is accepted here, and the digest is lowercased later, once the whole
    // entry is known to be good.
    return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

// Bounds the untrusted values quoted in errors; the callers below cap them at 32, 40 or 64.
std::string accorcia(std::string_view testo, std::size_t n) { return comune::utf8::taglia_caratteri(testo, n, "\u2026"); }

std::expected<Manifest, ErroreManifest> verifica_manifest(std::string_view token, const std::vector<ChiaveRilascio>& chiavi,
                                                          std::string_view canale, std::uint64_t adesso) {
    // 1. Three parts.
    token = comune::utf8::taglia_spazi(token);
    std::vector<std::string_view> parti;
    for (std::size_t inizio = 0;;) {
        const auto p = token.find('.', inizio);
        // Empty pieces are kept, so "a..b" gives three parts with an empty middle, while "a.b"
        // gives two and "a.b.c.d" gives four.
        parti.push_back(token.substr(inizio, p == std::string_view::npos ? std::string_view::npos : p - inizio));
        if (p == std::string_view::npos) break;
        inizio = p + 1;
    }
    if (parti.size() != 3) return std::unexpected(E{E::BustaJwt{fmt::format("{} parti invece di 3", parti.size())}});

    // 2-5. Header.
    auto testa = segmento(parti[0], "l'intestazione");
    if (!testa) return std::unexpected(testa.error());
    const Json* alg = membro(*testa, "alg");
    // Only ES256 passes; an absent or non-string `alg` is reported as "assente".
    if (!alg || !alg->is_string()) return std::unexpected(E{E::AlgNonAmmesso{"assente"}});
    if (alg->get_ref<const std::string&>() != "ES256") return std::unexpected(E{E::AlgNonAmmesso{accorcia(alg->get_ref<const std::string&>(), 32)}});
    const Json* typ = membro(*testa, "typ");
    if (!typ || !typ->is_string()) return std::unexpected(E{E::TypNonAmmesso{"assente"}});
    // Two `typ` values are accepted, both taken from `aggiornamenti_core`.
    if (const auto& t = typ->get_ref<const std::string&>(); t != aggiornamenti_core::TYP_RILASCI && t != aggiornamenti_core::TYP_VECCHIO)
        return std::unexpected(E{E::TypNonAmmesso{accorcia(t, 40)}});
    const Json* kid = membro(*testa, "kid");
    if (!kid || !kid->is_string() || kid->get_ref<const std::string&>().empty()) return std::unexpected(E{E::KidMancante{}});
    // Linear search in which the first key with an equal `kid` wins, so a duplicate `kid` later in
    // `chiavi` is never used.
    const ChiaveRilascio* chiave = nullptr;
    for (const auto& c : chiavi)
        if (c.kid == kid->get_ref<const std::string&>()) {
            chiave = &c;
            break;
        }
    if (!chiave) return std::unexpected(E{E::KidSconosciuto{accorcia(kid->get_ref<const std::string&>(), 64)}});

    // 6-7. Signature, before anything of the payload is read.
    auto firma = cr::da_base64url(parti[2]);
    if (!firma) return std::unexpected(E{E::BustaJwt{fmt::format("la firma non e' base64url: {}", firma.error().testo())}});
    // An ES256 JWS signature is the raw 32-byte r and 32-byte s joined together, so any other
    // length is refused before verification.
    if (firma->size() != 64 || !cr::firma_nei_limiti(*firma)) return std::unexpected(E{E::FirmaNonValida{}});
    // The signed input is the exact text before the second dot of the trimmed token, for example
    // "H.P" out of "H.P.S", and not a re-encoding of the decoded JSON.
    const std::string_view firmato = token.substr(0, parti[0].size() + 1 + parti[1].size());
    if (!chiave->chiave.verifica(cr::byte_di(firmato), *firma)) return std::unexpected(E{E::FirmaNonValida{}});

    // 8-11. Payload: issuer, issue time, channel.
    auto carico = segmento(parti[1], "il payload");
    if (!carico) return std::unexpected(carico.error());
    const Json& p = *carico;
    auto iss = stringa_piena(p, "iss");
    if (!iss) return std::unexpected(iss.error());
    if (*iss != aggiornamenti_core::ISS_RILASCI) return std::unexpected(E{E::IssNonAmmesso{accorcia(*iss, 32)}});
    const auto iat = intero_u64(membro(p, "iat"));
    if (!iat) return std::unexpected(E{E::CampoMancante{"iat"}});
    // Saturating addition: if `adesso` is within the tolerance of the uint64 maximum, the cap
    // becomes the maximum instead of wrapping to a small value.
    const std::uint64_t tetto_futuro =
        adesso > std::numeric_limits<std::uint64_t>::max() - aggiornamenti_core::IAT_FUTURO_MASSIMO_S ? std::numeric_limits<std::uint64_t>::max()
                                                                                                       : adesso + aggiornamenti_core::IAT_FUTURO_MASSIMO_S;
    // This is reached only when `iat` exceeds `adesso` plus the tolerance, so the reported
    // difference cannot underflow.
    if (*iat > tetto_futuro) return std::unexpected(E{E::IatNelFuturo{*iat - adesso}});
    // An `iat` in the allowed future gives age 0. For example, `adesso` 1000 and `iat` 400 give
    // age 600, which is refused if it is above `IAT_ETA_MASSIMA_S`.
    if (const std::uint64_t eta = adesso > *iat ? adesso - *iat : 0; eta > aggiornamenti_core::IAT_ETA_MASSIMA_S)
        return std::unexpected(E{E::IatTroppoVecchio{eta}});
    auto channel = stringa_piena(p, "channel");
    if (!channel) return std::unexpected(channel.error());
    // The channel must match the requested one byte for byte, so a token signed for another
    // channel is refused even though its signature is valid.
    if (*channel != canale) return std::unexpected(E{E::CanaleDiverso{accorcia(*channel, 32), std::string(canale)}});

    // 12-16. The release.
    Manifest m;
    m.channel = *channel;
    m.iat = *iat;
    auto version = stringa_piena(p, "version");
    if (!version) return std::unexpected(version.error());
    // The text must parse as a semantic version, but the original string is what gets stored.
    if (auto v = VersioneSemantica::leggi(*version); !v)
        return std::unexpected(E{E::CampoStorto{"version", fmt::format("{}: {}", *version, v.error())}});
    m.version = *version;
    const Json* min_os = membro(p, "minOs");
    // An absent or null `minOs` means "0.0.0", while an empty or non-string value is refused.
    if (!min_os || min_os->is_null()) {
        m.minOs = "0.0.0";
    } else if (min_os->is_string() && !min_os->get_ref<const std::string&>().empty()) {
        m.minOs = min_os->get<std::string>();
    } else {
        return std::unexpected(E{E::CampoStorto{"minOs", "non e' una stringa piena"}});
    }
    const auto rollout = intero_u64(membro(p, "rolloutPercent"));
    if (!rollout) return std::unexpected(E{E::CampoMancante{"rolloutPercent"}});
    if (*rollout > 100) return std::unexpected(E{E::CampoStorto{"rolloutPercent", fmt::format("{} e' oltre 100", *rollout)}});
    // The range check above keeps this narrowing to 32 bits lossless.
    m.rolloutPercent = static_cast<std::uint32_t>(*rollout);
    const Json* files = membro(p, "files");
    if (!files) return std::unexpected(E{E::CampoMancante{"files"}});
    if (!files->is_array()) return std::unexpected(E{E::CampoStorto{"files", "non e' un array"}});
    for (const Json& voce : *files) {
        VoceFile f;
        // An entry that is not an object leaves every field empty and is refused at the next
        // check.
        if (voce.is_object()) {
            f.name = stringa_o_vuota(membro(voce, "name"));
            f.url = stringa_o_vuota(membro(voce, "url"));
            f.sha256 = stringa_o_vuota(membro(voce, "sha256"));
            // A missing or non-integer size becomes 0, which the zero check below refuses.
            f.size = intero_u64(membro(voce, "size")).value_or(0);
        }
        if (f.name.empty() || f.url.empty()) return std::unexpected(E{E::CampoStorto{"files", "una voce senza `name` o senza `url`"}});
        if (!esadecimale_64(f.sha256))
            return std::unexpected(E{E::CampoStorto{"files", fmt::format("lo sha256 di \"{}\" non e' 64 esadecimali", accorcia(f.name, 64))}});
        if (f.size == 0) return std::unexpected(E{E::CampoStorto{"files", fmt::format("la size di \"{}\" e' zero", accorcia(f.name, 64))}});
        // The digest is lowercased in place, the form that hex digests computed with `{:02x}` take
        // when they are compared against it.
        for (char& c : f.sha256)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        m.files.push_back(std::move(f));
    }
    // Checked after the loop, so `"files": []` passes the array test above and still fails here.
    if (m.files.empty()) return std::unexpected(E{E::CampoStorto{"files", "e' vuoto"}});
    // Both fields are optional, and anything other than a string leaves them empty.
    m.notes = stringa_o_vuota(membro(p, "notes"));
    m.publishedAt = stringa_o_vuota(membro(p, "publishedAt"));
    return m;
}

}  // namespace tolva_agent::aggiornamenti
