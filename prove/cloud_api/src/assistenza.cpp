/*
 * A fake of the cloud's assistance endpoints, mounted on a CloudApiFinta. The constructor
 * registers one POST handler per path, and each of them goes through servi. Tests shape the
 * replies with the setters, which share the mutex m_ with the handler. For each request, decidi
 * rebuilds the signed message, checks the timestamp, the P-256 signature and, for
 * /dispositivi/modo, the enrolment, records the request and answers by path. State carries across
 * calls: codici binds the code to the caller's key, chiama marks it used, resta enrols a
 * persistent key and dismetti then requires that key.
 */
#include <cloud_api/assistenza.hpp>

#include <chrono>

namespace cloud_api {

using Json = nlohmann::json;

namespace {

// Domain-separation prefix placed before every message decidi verifies.
constexpr const char* ETICHETTA = "tolva-assistenza-v1";

// Gives an empty string when the field is missing or is not a string, so a missing field signs and
// compares the same as an empty one.
std::string testo(const Json& j, const char* nome) {
    auto it = j.find(nome);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The signed message of each path: operation word and third piece.
std::optional<std::pair<std::string, std::string>> firmato(const std::string& percorso, const Json& j) {
    // For example, resta with deviceId "d1" and chiavePersistente "K" gives ("resta", "d1|K"); any
    // unlisted path gives nullopt, which decidi answers with 400.
    if (percorso == "/assistenza/codici") return std::pair{std::string("codice"), testo(j, "impronta")};
    // Both paths sign with the same operation word "attesa" over the code, so their messages are
    // identical for the same key, code and time.
    if (percorso == "/assistenza/attesa" || percorso == "/assistenza/annulla")
        return std::pair{std::string("attesa"), testo(j, "codice")};
    if (percorso == "/assistenza/resta")
        return std::pair{std::string("resta"), testo(j, "deviceId") + "|" + testo(j, "chiavePersistente")};
    if (percorso == "/assistenza/dismetti") return std::pair{std::string("dismetti"), testo(j, "deviceId")};
    if (percorso == "/dispositivi/modo") return std::pair{std::string("modo"), testo(j, "deviceId") + ":" + testo(j, "mode")};
    return std::nullopt;
}

}  // namespace

// The handlers capture this, so this object must outlive any request the api may still serve on
// these paths.
AssistenzaFinta::AssistenzaFinta(CloudApiFinta& api) {
    for (const char* p : {"/assistenza/codici", "/assistenza/attesa", "/assistenza/annulla", "/assistenza/resta",
                          "/assistenza/dismetti", "/dispositivi/modo"})
        api.gestisci("POST", p, [this](const Richiesta& r) { return servi(r); });
}

// Also sets the codici status back to 200, so an error chosen earlier with codici_rispondono does
// not carry over to the new code.
void AssistenzaFinta::prossimo_codice(std::string codice, std::optional<std::uint32_t> vita) {
    std::lock_guard l(m_);
    codice_ = std::move(codice);
    vita_ = vita;
    stato_codici_ = 200;
}
// A status other than 200 makes /assistenza/codici fail before the caller's key is bound or the
// wait state changes.
void AssistenzaFinta::codici_rispondono(unsigned stato) {
    std::lock_guard l(m_);
    stato_codici_ = stato;
}
// Acts as the technician using the code: later attesa replies report "usato" and carry this device
// id, which resta also requires.
void AssistenzaFinta::chiama(std::string device_id, std::string studio) {
    std::lock_guard l(m_);
    stato_attesa_ = "usato";
    device_chiamata_ = std::move(device_id);
    studio_ = std::move(studio);
}
// Any state string is accepted; only "usato" adds deviceId, attestation and jwks to the reply.
void AssistenzaFinta::attesa_risponde(std::string stato, std::string studio) {
    std::lock_guard l(m_);
    stato_attesa_ = std::move(stato);
    studio_ = std::move(studio);
}
void AssistenzaFinta::resta_risponde(unsigned stato) {
    std::lock_guard l(m_);
    stato_resta_ = stato;
}
void AssistenzaFinta::dismetti_risponde(unsigned stato) {
    std::lock_guard l(m_);
    stato_dismetti_ = stato;
}
void AssistenzaFinta::modo_risponde(unsigned stato) {
    std::lock_guard l(m_);
    stato_modo_ = stato;
}

// Compares with the path stripped of its query, as stored by decidi; returns copies taken under
// the lock.
std::vector<AssistenzaFinta::Ricevuta> AssistenzaFinta::ricevute(const std::string& percorso) const {
    std::lock_guard l(m_);
    std::vector<Ricevuta> v;
    for (const auto& r : ricevute_)
        if (r.percorso == percorso) v.push_back(r);
    return v;
}

// Counts the 401 replies (time or signature) and the 403 for an unenrolled key on
// /dispositivi/modo, but not malformed requests or the per-path 403/404 replies.
int AssistenzaFinta::firme_sbagliate() const {
    std::lock_guard l(m_);
    return firme_sbagliate_;
}

// The PEM is later compared byte for byte with the request's publicKey, so it must match exactly,
// trailing newline included.
void AssistenzaFinta::arruolata(std::string device_id, std::string pem) {
    std::lock_guard l(m_);
    arruolate_[std::move(device_id)] = std::move(pem);
}

// Applies to every later reply on these paths until it is changed again.
void AssistenzaFinta::ritardo(std::chrono::milliseconds pausa) {
    std::lock_guard l(m_);
    ritardo_ = pausa;
}

// The gate is shared with the server, which holds each reply until the test opens it; passing null
// stops the holding.
void AssistenzaFinta::trattieni(std::shared_ptr<Cancello> cancello) {
    std::lock_guard l(m_);
    cancello_ = std::move(cancello);
}

Risposta AssistenzaFinta::servi(const Richiesta& r) {
    // Taken before the request is recorded: a test that sees it recorded knows which gate it waits at.
    std::chrono::milliseconds pausa;
    std::shared_ptr<Cancello> cancello;
    {
        std::lock_guard l(m_);
        pausa = ritardo_;
        cancello = cancello_;
    }
    // Checks, recording and state changes all happen now; only the reply is delayed, by the pause
    // and then the gate.
    Risposta risposta = decidi(r);
    risposta.pausa_prima = pausa;
    risposta.cancello = std::move(cancello);
    return risposta;
}

Risposta AssistenzaFinta::decidi(const Richiesta& r) {
    // "/assistenza/attesa?x=1" becomes "/assistenza/attesa"; a target with no '?' is kept whole.
    const std::string percorso = r.percorso.substr(0, r.percorso.find('?'));
    // Parses without throwing: an invalid body gives a discarded value, which is not an object and
    // so leads to 400.
    const Json j = Json::parse(r.corpo, nullptr, false);
    const auto pezzi = j.is_object() ? firmato(percorso, j) : std::nullopt;
    // Negative, fractional or quoted timestamps fail is_number_unsigned and are answered 400,
    // before any signature count.
    if (!pezzi || !j.contains("timestamp") || !j["timestamp"].is_number_unsigned())
        return Risposta::json(400, R"({"error":"richiesta malformata"})");
    const std::string chiave = testo(j, "publicKey");
    const std::uint64_t ts = j["timestamp"].get<std::uint64_t>();
    // Label, operation, public key PEM, third piece and decimal seconds joined with no separators;
    // e.g. dismetti for device "d1" at ts 42 signs "tolva-assistenza-v1dismetti" + pem + "d142".
    const std::string messaggio = std::string(ETICHETTA) + pezzi->first + chiave + pezzi->second + std::to_string(ts);
    const auto ora = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::lock_guard l(m_);
    // Seconds, within the cloud's tolerance: milliseconds or a stale time are refused like a bad signature.
    const std::uint64_t scarto = ts > ora ? ts - ora : ora - ts;
    // The difference is taken in whichever direction is positive, so a time ahead of the clock is
    // judged like one behind it.
    if (scarto > static_cast<std::uint64_t>(SCARTO_CONCESSO.count())) {
        ++firme_sbagliate_;
        return Risposta::json(401, R"({"error":"ora fuori tolleranza"})");
    }
    // The key comes from the request body itself, so this only proves the sender holds that key;
    // each path then checks which key it expects.
    if (!verifica_firma_p256(chiave, messaggio, testo(j, "signature"))) {
        ++firme_sbagliate_;
        return Risposta::json(401, R"({"error":"firma non valida"})");
    }
    // The mode is declared by the enrolled machine, with its own key.
    if (percorso == "/dispositivi/modo") {
        // An unknown device and an enrolled device with a different PEM are both refused with 403.
        const auto arruolata = arruolate_.find(testo(j, "deviceId"));
        if (arruolata == arruolate_.end() || arruolata->second != chiave) {
            ++firme_sbagliate_;
            return Risposta::json(403, R"({"error":"chiave non arruolata"})");
        }
    }
    // Only requests that passed every check are recorded, so ricevute never lists the rejected
    // ones.
    ricevute_.push_back({percorso, j});

    if (percorso == "/assistenza/codici") {
        // Fails before the key is bound, leaving the previous code's key and wait state in place.
        if (stato_codici_ != 200) return Risposta::json(stato_codici_, R"({"error":"no"})");
        // Binds the code to this key; attesa, annulla and resta compare against it.
        chiave_del_codice_ = chiave;
        stato_attesa_ = "in_attesa";
        Json risposta{{"codice", codice_}};
        // vitaSecondi is present only when the test gave a lifetime.
        if (vita_) risposta["vitaSecondi"] = *vita_;
        return Risposta::json(200, risposta.dump());
    }
    if (percorso == "/assistenza/attesa") {
        // A code is bound to the key that asked for it.
        if (testo(j, "codice") != codice_ || chiave != chiave_del_codice_) return Risposta::json(404, "{}");
        Json risposta{{"stato", stato_attesa_}};
        if (!studio_.empty()) risposta["nomeStudio"] = studio_;
        // Only a used code reveals the device chosen by chiama, with an attestation and an empty
        // key set.
        if (stato_attesa_ == "usato") {
            risposta["deviceId"] = device_chiamata_;
            risposta["attestation"] = "att-assistenza";
            risposta["jwks"] = Json{{"keys", Json::array()}};
        }
        return Risposta::json(200, risposta.dump());
    }
    if (percorso == "/assistenza/annulla") {
        // Always answers 200, and changes the state only when both code and key match.
        if (testo(j, "codice") == codice_ && chiave == chiave_del_codice_) stato_attesa_ = "annullato";
        return Risposta::json(200, "{}");
    }
    if (percorso == "/assistenza/resta") {
        // Needs the key that asked for the code and the device named by chiama; the key check
        // comes before the configured status.
        if (chiave != chiave_del_codice_ || testo(j, "deviceId") != device_chiamata_) return Risposta::json(403, "{}");
        if (stato_resta_ != 200) return Risposta::json(stato_resta_, "{}");
        chiave_restata_ = testo(j, "chiavePersistente");
        // Enrols the persistent key under DEVICE_RESTA, so later /dispositivi/modo requests for
        // that device signed with it get past the 403 check.
        arruolate_[DEVICE_RESTA] = chiave_restata_;
        Json risposta{{"deviceId", DEVICE_RESTA},
                      {"tenantId", "studio-tenant"},
                      {"attestation", "att-resta"},
                      {"jwks", Json{{"keys", Json::array()}}}};
        if (!studio_.empty()) risposta["nomeStudio"] = studio_;
        return Risposta::json(200, risposta.dump());
    }
    if (percorso == "/assistenza/dismetti") {
        // Here the configured status is checked before the key, so a forced error wins even when
        // the key is wrong.
        if (stato_dismetti_ != 200) return Risposta::json(stato_dismetti_, "{}");
        if (chiave != chiave_restata_) return Risposta::json(403, "{}");
        return Risposta::json(200, "{}");
    }
    // firmato admits no other path, so this is /dispositivi/modo, answered with the configured
    // status.
    return Risposta::json(stato_modo_, "{}");
}

}  // namespace cloud_api
