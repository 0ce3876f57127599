/*
 * Verifies signed permits that arrive as compact ES256 JWTs and turns them into a Permesso the
 * caller can act on. verifica_permesso splits the token and decodes the size-bounded header. It
 * picks a P-256 key by kid from the VerificatorePermessi, fetching the key set again through its
 * scarica callback at most once a minute, and checks the signature before the payload is decoded.
 * Then it reads the claims and checks issuer, audience, session, a time window with 60 seconds of
 * tolerance, replay, mode and rights against the PC's LimitiPermesso. The verifier's visti map
 * carries state across calls: each accepted jti is kept with its exp until expiry plus tolerance
 * has passed.
 */
#include <cloud_link/permesso.hpp>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <comune/json_rigoroso.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>

#include <cloud_link/busta.hpp>

namespace cloud_link {

// Indexes a table in enum order, so it relies on Unattended, Approval and Consent having the
// values 0, 1 and 2.
std::string_view testo_modo(Modo m) {
    static constexpr std::string_view T[] = {"unattended", "approval", "consent"};
    return T[static_cast<int>(m)];
}

}  // namespace cloud_link

namespace cloud_link::permesso {

namespace {

namespace reg = comune::registro;
constexpr std::string_view TARGET = "cloud_link::permesso";
// Seconds of skew allowed on both sides: after exp, before iat, and as the margin kept on replay
// entries.
constexpr std::uint64_t TOLLERANZA = 60;

using Esito = std::expected<Permesso, ErrorePermesso>;

// Every check returns through here; with an empty detail, testo_errore prints only the code name.
std::unexpected<ErrorePermesso> rifiuto(CodicePermesso c, std::string dettaglio = {}) {
    return std::unexpected(ErrorePermesso{c, std::move(dettaglio)});
}

// Clamps at the maximum instead of wrapping, so an exp near the top of the range plus 60 stays
// huge rather than becoming small and looking expired.
std::uint64_t somma_satura(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Walks by UTF-8 scalar, with prossimo advancing pos. It is true for C0 controls, DEL and the C1
// range 0x80–0x9F; an empty string gives false.
bool ha_controlli(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char32_t c = comune::utf8::prossimo(s, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

// Keeps empty parts: "a..b" gives "a", "", "b", "a.b." gives three parts with an empty last one,
// and "" gives one empty part.
std::vector<std::string_view> dividi(std::string_view token) {
    std::vector<std::string_view> parti;
    std::size_t inizio = 0;
    for (;;) {
        const auto p = token.find('.', inizio);
        parti.push_back(token.substr(inizio, p == std::string_view::npos ? std::string_view::npos : p - inizio));
        if (p == std::string_view::npos) break;
        inizio = p + 1;
    }
    return parti;
}

// Bounds for the parts read before and after the signature: far above a real permit, and the
// header is read before anything proves who wrote it.
constexpr std::size_t INTESTAZIONE_MASSIMA = 4096;
constexpr std::size_t PAYLOAD_MASSIMO = 64 * 1024;
// Header and payload share these limits. The payload cap counts base64url characters, so 65536
// characters decode to at most 49152 bytes, under the byte limit.
constexpr comune::json::Limiti LIMITI_JSON{.byte = PAYLOAD_MASSIMO, .profondita = 16};

// The length is checked on the encoded text, so an oversized part is never decoded. Each failure
// is BustaJwt with the part's name in the detail.
std::expected<Json, ErrorePermesso> parte_jwt(std::string_view parte, std::string_view nome, std::size_t massimo) {
    if (parte.size() > massimo)
        return rifiuto(CodicePermesso::BustaJwt, fmt::format("{} di {} caratteri, oltre il limite di {}", nome, parte.size(), massimo));
    auto byte = cripto::da_base64url(parte);
    if (!byte) return rifiuto(CodicePermesso::BustaJwt, fmt::format("{} non in base64url: {}", nome, byte.error().testo()));
    auto json = comune::json::leggi_rigoroso(std::string_view(reinterpret_cast<const char*>(byte->data()), byte->size()), LIMITI_JSON);
    if (!json) return rifiuto(CodicePermesso::BustaJwt, fmt::format("{} non e' JSON: {}", nome, json.error().testo()));
    if (!json->is_object()) return rifiuto(CodicePermesso::BustaJwt, fmt::format("{} non e' un oggetto", nome));
    return std::move(*json);
}

// A required non-empty string claim.
std::expected<std::string, ErrorePermesso> testo_richiesto(const Json& p, const char* nome) {
    auto it = p.find(nome);
    if (it == p.end()) return rifiuto(CodicePermesso::ClaimMancante, nome);
    // Absent gives ClaimMancante and present but non-string or empty gives ClaimNonValido; both
    // carry the claim name.
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) return rifiuto(CodicePermesso::ClaimNonValido, nome);
    return it->get<std::string>();
}

// Whatever come_u64 refuses (for example a string or a negative number, if the helper refuses
// those) is ClaimNonValido.
std::expected<std::uint64_t, ErrorePermesso> intero_richiesto(const Json& p, const char* nome) {
    auto it = p.find(nome);
    if (it == p.end()) return rifiuto(CodicePermesso::ClaimMancante, nome);
    auto n = comune::json::come_u64(*it);
    if (!n) return rifiuto(CodicePermesso::ClaimNonValido, nome);
    return *n;
}

// Text of at most 200 characters and no control character.
bool nome_accettabile(std::string_view s) { return comune::utf8::lunghezza_scalari(s) <= 200 && !ha_controlli(s); }

// The claim is standard base64, not base64url, of a DER SubjectPublicKeyInfo; either step failing
// gives nullopt, which the caller turns into CkeyNonValida.
std::optional<cripto::ChiavePubblica> leggi_ckey(std::string_view testo) {
    auto der = cripto::da_base64(testo);
    if (!der) return std::nullopt;
    return cripto::ChiavePubblica::da_spki(*der);
}

// Needs a non-empty array of strings and keeps their order. "files" and "audio" are known but
// refused as unsupported. Any other name is unknown and is trimmed to 32 characters for the
// detail. A repeat such as ["view","view"] makes the whole claim invalid.
std::expected<std::vector<DirittoPermesso>, ErrorePermesso> leggi_diritti(const Json& v) {
    if (!v.is_array() || v.empty()) return rifiuto(CodicePermesso::ClaimNonValido, "rights");
    std::vector<DirittoPermesso> diritti;
    for (const auto& e : v) {
        if (!e.is_string()) return rifiuto(CodicePermesso::ClaimNonValido, "rights");
        const auto& s = e.get_ref<const std::string&>();
        DirittoPermesso d;
        if (s == "control") d = DirittoPermesso::Control;
        else if (s == "view") d = DirittoPermesso::View;
        else if (s == "clipboard") d = DirittoPermesso::Clipboard;
        else if (s == "terminale") d = DirittoPermesso::Terminale;
        else if (s == "files" || s == "audio") return rifiuto(CodicePermesso::DirittoNonSupportato, s);
        else return rifiuto(CodicePermesso::DirittoSconosciuto, taglia_pulito(s, 32));
        if (std::find(diritti.begin(), diritti.end(), d) != diritti.end())
            return rifiuto(CodicePermesso::ClaimNonValido, "rights");
        diritti.push_back(d);
    }
    return diritti;
}

bool concesso(const LimitiPermesso& l, DirittoPermesso d) {
    switch (d) {
    case DirittoPermesso::Control: return l.control;
    case DirittoPermesso::View: return l.view;
    case DirittoPermesso::Clipboard: return l.clipboard;
    // Terminale is the only value left for the default branch.
    default: return l.terminale;
    }
}

// Linear scan; with duplicate kids the first wins. The pointer aims into v.chiavi, which
// aggiorna_jwks replaces, so callers search again after a refresh.
const ChiaveJwk* cerca(const VerificatorePermessi& v, std::string_view kid) {
    for (const auto& c : v.chiavi)
        if (c.kid == kid) return &c;
    return nullptr;
}

}  // namespace

std::string_view testo_diritto(DirittoPermesso d) {
    static constexpr std::string_view T[] = {"control", "view", "clipboard", "terminale"};
    return T[static_cast<int>(d)];
}

// Table order must follow CodicePermesso's declaration order, twenty names.
std::string_view nome_codice(CodicePermesso c) {
    static constexpr std::string_view T[] = {
        "busta_jwt",          "alg_non_ammesso",   "typ_non_ammesso",      "kid_mancante",        "kid_sconosciuto",
        "firma_non_valida",   "claim_mancante",    "claim_non_valido",     "emittente_diverso",   "destinatario_diverso",
        "sid_diverso",        "scaduto",           "iat_nel_futuro",       "replay",              "modo_diverso",
        "modo_non_supportato", "diritto_non_concesso", "diritto_non_supportato", "diritto_sconosciuto", "ckey_non_valida"};
    return T[static_cast<int>(c)];
}

std::string testo_errore(const ErrorePermesso& e) {
    if (e.dettaglio.empty()) return std::string(nome_codice(e.codice));
    // Gives, for example, "claim_mancante (rights)".
    return fmt::format("{} ({})", nome_codice(e.codice), e.dettaglio);
}

// If the given set has no readable key, the list starts empty and the first lookup triggers a
// fetch through scarica.
VerificatorePermessi nuovo_verificatore(const Json& jwks, ScaricaJwks scarica) {
    VerificatorePermessi v;
    v.chiavi = chiavi_jwks(jwks);
    v.scarica = std::move(scarica);
    return v;
}

std::optional<ChiaveJwk> leggi_jwk(const Json& jwk) {
    if (!jwk.is_object()) return std::nullopt;
    auto testo = [&](const char* nome) -> const std::string* {
        auto it = jwk.find(nome);
        return it != jwk.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const auto *kid = testo("kid"), *kty = testo("kty"), *crv = testo("crv"), *x = testo("x"), *y = testo("y");
    // Only EC keys on P-256 with a non-empty kid pass; other members of the JWK are ignored.
    if (!kid || kid->empty() || !kty || *kty != "EC" || !crv || *crv != "P-256" || !x || !y) return std::nullopt;
    auto xb = cripto::da_base64url(*x), yb = cripto::da_base64url(*y);
    // Each coordinate must decode to exactly 32 bytes before copying into the fixed arrays;
    // da_coordinate can still refuse the point.
    if (!xb || !yb || xb->size() != 32 || yb->size() != 32) return std::nullopt;
    cripto::Byte32 xa{}, ya{};
    std::copy(xb->begin(), xb->end(), xa.begin());
    std::copy(yb->begin(), yb->end(), ya.begin());
    auto chiave = cripto::ChiavePubblica::da_coordinate(xa, ya);
    if (!chiave) return std::nullopt;
    return ChiaveJwk{*kid, std::move(*chiave)};
}

std::vector<ChiaveJwk> chiavi_jwks(const Json& jwks) {
    std::vector<ChiaveJwk> chiavi;
    if (!jwks.is_object()) return chiavi;
    auto it = jwks.find("keys");
    // A non-object, a missing "keys" or a non-array gives an empty list, and unreadable entries
    // are skipped one by one.
    if (it == jwks.end() || !it->is_array()) return chiavi;
    for (const auto& jwk : *it)
        if (auto c = leggi_jwk(jwk)) chiavi.push_back(std::move(*c));
    return chiavi;
}

void aggiorna_jwks(VerificatorePermessi& v, std::uint64_t adesso) {
    // At most one fetch per 60 seconds: last try at 1000 means 1059 skips and 1060 fetches. A
    // clock that went back counts as 0 elapsed and also skips.
    if (v.ultima_rilettura && (adesso > *v.ultima_rilettura ? adesso - *v.ultima_rilettura : 0) < 60) {
        reg::debug(TARGET, "permesso: kid sconosciuto, ma il JWKS e' stato riletto meno di un minuto fa");
        return;
    }
    // Stamped before fetching, so a failed fetch also counts toward the one-minute limit.
    v.ultima_rilettura = adesso;
    auto jwks = v.scarica ? v.scarica() : comune::Risultato<Json>(comune::fallisce("nessun modo di rileggere il JWKS"));
    if (!jwks) {
        reg::warn(TARGET, fmt::format("permesso: il JWKS del cloud non si rilegge ({}), tengo le chiavi che ho",
                                      jwks.error().testo()));
        return;
    }
    auto chiavi = chiavi_jwks(*jwks);
    // An empty or unreadable set never replaces the keys already held, so a bad response cannot
    // leave the verifier keyless.
    if (chiavi.empty()) {
        reg::warn(TARGET, "permesso: il JWKS riletto dal cloud non ha chiavi P-256 leggibili, tengo quelle che ho");
        return;
    }
    v.chiavi = std::move(chiavi);
    reg::info(TARGET, "permesso: JWKS del cloud riletto", {{"chiavi", v.chiavi.size()}});
}

// adesso uses the same unit as the iat and exp claims. The verifier may get new keys, and on
// success it records the jti.
std::expected<Permesso, ErrorePermesso> verifica_permesso(VerificatorePermessi& v, std::string_view token,
                                                          std::string_view aud_atteso, std::string_view sid_atteso,
                                                          const LimitiPermesso& limiti, std::uint64_t adesso) {
    // Three parts, and a header that is a JSON object.
    const auto parti = dividi(token);
    if (parti.size() != 3) return rifiuto(CodicePermesso::BustaJwt, fmt::format("{} parti invece di 3", parti.size()));
    auto intestazione = parte_jwt(parti[0], "intestazione", INTESTAZIONE_MASSIMA);
    if (!intestazione) return std::unexpected(intestazione.error());

    // Algorithm, type, key id.
    auto membro_testo = [&](const char* nome) -> const std::string* {
        auto it = intestazione->find(nome);
        return it != intestazione->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* alg = membro_testo("alg");
    // Only ES256 is accepted; the header's value, trimmed to 32 characters, or "assente" goes in
    // the detail.
    if (!alg || *alg != "ES256") return rifiuto(CodicePermesso::AlgNonAmmesso, alg ? taglia_pulito(*alg, 32) : "assente");
    const std::string* typ = membro_testo("typ");
    if (!typ || *typ != "tolva-permit+jwt")
        return rifiuto(CodicePermesso::TypNonAmmesso, typ ? taglia_pulito(*typ, 32) : "assente");
    const std::string* kid = membro_testo("kid");
    if (!kid || kid->empty()) return rifiuto(CodicePermesso::KidMancante);

    // The key, fetching the set again for an unknown kid.
    const ChiaveJwk* chiave = cerca(v, *kid);
    if (!chiave) {
        aggiorna_jwks(v, adesso);
        // Searched again because the refresh replaced the vector and may now hold this kid.
        chiave = cerca(v, *kid);
    }
    if (!chiave) return rifiuto(CodicePermesso::KidSconosciuto, taglia_pulito(*kid, 64));

    // The signature, before the payload is even decoded.
    auto firma = cripto::da_base64url(parti[2]);
    // The signing input is the token's own first two parts with their dot, taken from the received
    // text rather than re-encoded.
    const std::string_view ingresso = token.substr(0, parti[0].size() + 1 + parti[1].size());
    // A signature that is not base64url and one that does not verify give the same code.
    if (!firma || !chiave->chiave.verifica(cripto::byte_di(ingresso), *firma)) return rifiuto(CodicePermesso::FirmaNonValida);

    // The payload and its claims in their order.
    auto payload = parte_jwt(parti[1], "payload", PAYLOAD_MASSIMO);
    if (!payload) return std::unexpected(payload.error());
    const Json& p = *payload;
    Permesso r{{}, {}, {}, {}, {}, {}, {}, {}, std::nullopt, chiave->chiave, 0, 0, true, Modo::Consent};
    std::string iss, aud, ckey, mode;
    // Claims are read in a fixed order and the first failure is returned, so the error names the
    // first bad claim in this order.
    for (auto [nome, dove] : {std::pair<const char*, std::string*>{"iss", &iss}, {"aud", &aud}, {"sub", &r.sub},
                              {"tid", &r.tid}, {"sid", &r.sid}, {"cid", &r.cid}, {"ckey", &ckey}}) {
        auto t = testo_richiesto(p, nome);
        if (!t) return std::unexpected(t.error());
        *dove = std::move(*t);
    }
    // Presence of rights is checked at this point in the order, but its content is parsed only
    // after mode.
    if (!p.contains("rights")) return rifiuto(CodicePermesso::ClaimMancante, "rights");
    for (auto [nome, dove] : {std::pair<const char*, std::string*>{"mode", &mode}, {"viewerName", &r.viewer_name}}) {
        auto t = testo_richiesto(p, nome);
        if (!t) return std::unexpected(t.error());
        *dove = std::move(*t);
    }
    for (auto [nome, dove] : {std::pair<const char*, std::uint64_t*>{"iat", &r.iat}, {"exp", &r.exp}}) {
        auto n = intero_richiesto(p, nome);
        if (!n) return std::unexpected(n.error());
        *dove = *n;
    }
    auto jti = testo_richiesto(p, "jti");
    if (!jti) return std::unexpected(jti.error());
    r.jti = std::move(*jti);

    // The names and the viewer's key.
    if (!nome_accettabile(r.viewer_name)) return rifiuto(CodicePermesso::ClaimNonValido, "viewerName");
    // orgName is optional, but if present, even as null, it must be an acceptable string.
    if (auto it = p.find("orgName"); it != p.end()) {
        if (!it->is_string() || !nome_accettabile(it->get_ref<const std::string&>()))
            return rifiuto(CodicePermesso::ClaimNonValido, "orgName");
        r.org_name = it->get<std::string>();
    }
    auto chiave_client = leggi_ckey(ckey);
    if (!chiave_client) return rifiuto(CodicePermesso::CkeyNonValida);
    r.ckey = std::move(*chiave_client);

    // Issuer, audience, session.
    if (iss != "tolva-cloud") return rifiuto(CodicePermesso::EmittenteDiverso, taglia_pulito(iss, 64));
    if (aud != aud_atteso) return rifiuto(CodicePermesso::DestinatarioDiverso, taglia_pulito(aud, 64));
    if (r.sid != sid_atteso) return rifiuto(CodicePermesso::SidDiverso, taglia_pulito(r.sid, 64));

    // Time and replay.
    if (adesso > somma_satura(r.exp, TOLLERANZA))
        return rifiuto(CodicePermesso::Scaduto, fmt::format("exp {}, adesso {}", r.exp, adesso));
    // An iat up to 60 ahead of adesso passes.
    if (r.iat > somma_satura(adesso, TOLLERANZA))
        return rifiuto(CodicePermesso::IatNelFuturo, fmt::format("iat {}, adesso {}", r.iat, adesso));
    // Pruned before the lookup. An entry with exp e stays while e + 60 ≥ adesso, which is exactly
    // while its own token could still pass the expiry check.
    std::erase_if(v.visti, [&](const auto& e) { return somma_satura(e.second, TOLLERANZA) < adesso; });
    if (v.visti.contains(r.jti)) return rifiuto(CodicePermesso::Replay);

    // Mode and rights against what the PC allows.
    if (mode == "consent") {
        r.mode = Modo::Consent;
    } else if (mode == "approval") {
        r.mode = Modo::Approval;
    } else if (mode == "unattended") {
        if (limiti.pavimento != Modo::Unattended)
            return rifiuto(CodicePermesso::ModoDiverso,
                           fmt::format("il permesso dice {}, la policy del PC {}", testo_modo(Modo::Unattended),
                                       testo_modo(limiti.pavimento)));
        r.mode = Modo::Unattended;
    } else {
        return rifiuto(CodicePermesso::ModoNonSupportato, taglia_pulito(mode, 32));
    }
    auto diritti = leggi_diritti(p["rights"]);
    if (!diritti) return std::unexpected(diritti.error());
    // Every requested right must be allowed by the PC, and the first refused one is named.
    for (DirittoPermesso d : *diritti)
        if (!concesso(limiti, d)) return rifiuto(CodicePermesso::DirittoNonConcesso, std::string(testo_diritto(d)));
    r.rights = std::move(*diritti);

    // The optional idle minutes and the sign-in screen.
    if (auto it = p.find("idle"); it != p.end() && !it->is_null()) {
        auto n = comune::json::come_u64(*it);
        // Null counts as absent; otherwise 1 to 1440 minutes, one day at most.
        if (!n || *n < 1 || *n > 1440) return rifiuto(CodicePermesso::ClaimNonValido, "idle");
        r.idle = static_cast<std::uint32_t>(*n);
    }
    if (auto it = p.find("loginScreen"); it != p.end() && !it->is_null()) {
        if (!it->is_boolean()) return rifiuto(CodicePermesso::ClaimNonValido, "loginScreen");
        r.login_screen = it->get<bool>();
    }

    // Remembered until its expiry has passed.
    v.visti.emplace(r.jti, r.exp);
    return r;
}

}  // namespace cloud_link::permesso
