/*
 * Builds, signs and sends the cloud requests for on-call assistance: getting a code, polling the
 * wait for it, cancelling it, joining the calling studio as a permanent device, leaving it, and
 * declaring the policy mode. Every request signs one message from messaggio_firmato: a label, the
 * operation name, a public key PEM, a third part that depends on the operation, and a Unix
 * timestamp. Code, wait, cancel and join requests sign with the ephemeral key. Mode and leave
 * requests sign with the machine key stored with the identity. Replies are read strictly as JSON
 * objects and mapped to result types. The blocking wrappers at the end each get a client and read
 * the clock themselves, and fase turns the shared record into the phase that is shown.
 */
#include <tolva_agent/app/assistenza.hpp>

#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <comune/errore_os.hpp>
#include <comune/json_rigoroso.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>

#include <tolva_agent/arruolamento/arruolamento.hpp>
#include <tolva_agent/arruolamento/contesto.hpp>
#include <tolva_agent/policy/percorsi.hpp>
#include <tolva_agent/policy/policy.hpp>
#include <tolva_agent/costruzione/versione.hpp>

namespace tolva_agent::assistenza {

namespace iw = identita_win;
using comune::Errore;
using comune::registro::Testo;
using Json = nlohmann::json;

namespace {

// Log target shared by every warning this code writes.
constexpr std::string_view TARGET = "tolva_agent::assistenza";

template <class... T>
struct Sovraccarico : T... {
    using T::operator()...;
};

// Lowercase hex, two characters per byte, high nibble first. For example, byte 0x3A gives "3a" and
// a 32-byte digest gives 64 characters.
std::string esadecimale(std::span<const unsigned char> byte) {
    static constexpr char CIFRE[] = "0123456789abcdef";
    std::string s;
    s.reserve(byte.size() * 2);
    for (unsigned char b : byte) {
        s.push_back(CIFRE[b >> 4]);
        s.push_back(CIFRE[b & 0xF]);
    }
    return s;
}

// A reply body read as the named record: an object, no member twice.
Risultato<Json> leggi_record(std::string_view corpo, std::string_view record) {
    auto j = comune::json::leggi_rigoroso(corpo);
    // Failures carry the record name, then the generic unreadable-reply context, so every reply
    // error reads the same way.
    if (!j) return std::unexpected(std::move(j.error().contesto(std::string(record))).contesto("la risposta del cloud non si legge"));
    if (!j->is_object())
        return std::unexpected(Errore("non e' un oggetto JSON").contesto(std::string(record)).contesto(
            "la risposta del cloud non si legge"));
    return j;
}

// Builds the same context chain as leggi_record for field-level problems found after parsing.
Errore illeggibile(std::string_view record, std::string causa) {
    return std::move(Errore(std::move(causa)).contesto(std::string(record))).contesto("la risposta del cloud non si legge");
}

// An optional text member: absent or null is nothing; another type makes the reply unreadable.
Risultato<std::optional<std::string>> testo_facoltativo(const Json& o, const char* nome, std::string_view record) {
    auto it = o.find(nome);
    if (it == o.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(illeggibile(record, fmt::format("il campo `{}` non e' un testo", nome)));
    return std::optional<std::string>(it->get<std::string>());
}

// Returns the compact text of any `jwks` member, whatever its JSON type, and returns an empty
// string when it is absent or null. In resta, an empty result later becomes an empty key set.
std::string jwks_compatto(const Json& o) {
    auto it = o.find("jwks");
    if (it == o.end() || it->is_null()) return {};
    return comune::json::compatto(*it);
}

// The machine key named by an identity: the platform provider only for its exact name.
Risultato<iw::ChiaveMacchina> apri_chiave_macchina(const iw::Identita& id) {
    const iw::Custode custode{id.chiave.provider == iw::PROVIDER_TPM ? iw::PROVIDER_TPM : iw::PROVIDER_SOFTWARE, true};
    auto chiave = iw::chiave::apri(id.chiave.nome, custode);
    if (!chiave) return std::unexpected(std::move(chiave.error()).contesto("la chiave di questo computer non si apre"));
    return chiave;
}

// The machine key's public PEM and the base64 signature. The PEM is both sent and embedded in the
// signed message, so the cloud can check one against the other.
struct FirmaMacchina {
    std::string pem;
    std::string firma;
};

// Exports the PEM first because messaggio_firmato needs it as its second part. contesto_firma
// labels only signing failures, not export failures.
Risultato<FirmaMacchina> firma_macchina(const iw::ChiaveMacchina& chiave, std::string_view operazione,
                                        std::string_view terzo, std::uint64_t ts, std::string_view contesto_firma) {
    auto pem = iw::chiave_pubblica::pem_pubblica(chiave);
    if (!pem) return std::unexpected(std::move(pem.error()).contesto("non riesco a esportare la chiave pubblica"));
    auto firma = iw::chiave::firma(chiave, messaggio_firmato(operazione, *pem, terzo, ts));
    if (!firma) return std::unexpected(std::move(firma.error()).contesto(std::string(contesto_firma)));
    return FirmaMacchina{std::move(*pem), iw::base64(*firma)};
}

// Each blocking job gets its HTTP client here and fails early if none is available.
Risultato<std::shared_ptr<cloud_link::http::ClientHttp>> client() { return cloud_link::http::client_richieste(); }

}  // namespace

// ---- The record ---------------------------------------------------------------------------------

std::string_view testo_fase(const FaseAssistenza& f) {
    // Indexed by the variant's index(), so these nine texts must stay in the same order as
    // FaseAssistenza's alternatives.
    static constexpr std::string_view TESTI[] = {"inattiva", "in_attesa",     "chiamato", "domanda_resta", "restato",
                                                 "prenotato", "gia_collegato", "finita",   "errore"};
    return TESTI[f.index()];
}

// The order of the checks decides the phase. An error wins over everything. A finished stay beats
// the open question. A booked stay shows as Prenotato both while called and while being asked.
// Finita and GiaCollegato come before Chiamato. Expiry matters only when nobody has called.
FaseAssistenza fase(const AssistenzaCondivisa& r, std::uint64_t adesso) {
    if (r.errore) return fasi::Errore{*r.errore};
    if (!r.attesa) return fasi::Inattiva{};
    const Attesa& a = *r.attesa;
    if (a.restato) return fasi::Restato{a.studio};
    if (a.domanda_resta && a.resta_prenotato) return fasi::Prenotato{a.studio};
    if (a.domanda_resta) return fasi::DomandaResta{a.studio};
    if (a.finita) return fasi::Finita{};
    if (a.gia_collegato) return fasi::GiaCollegato{a.studio};
    if (a.chiamato && a.resta_prenotato) return fasi::Prenotato{a.studio};
    if (a.chiamato) return fasi::Chiamato{};
    // The >= check also keeps the subtraction below from wrapping. With scadenza 1000 and adesso
    // 940, the result is InAttesa with 60 s left; at adesso 1000 it is Finita.
    if (adesso >= a.scadenza) return fasi::Finita{};
    return fasi::InAttesa{a.codice, static_cast<std::uint32_t>(a.scadenza - adesso)};
}

// A system clock set before the epoch gives 0, not a huge wrapped count.
std::uint64_t secondi_unix() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// ---- Signed requests ------------------------------------------------------------------------------

std::string messaggio_firmato(std::string_view operazione, std::string_view secondo, std::string_view terzo,
                              std::uint64_t timestamp) {
    // The parts are joined with no separators and the timestamp is in decimal, so the cloud must
    // rebuild exactly this string. Callers put any separator inside the third part, such as
    // "id:mode" or "id|pem". Operation "codice", key P, fingerprint H and timestamp 42 give label
    // + "codice" + P + H + "42".
    return fmt::format("{}{}{}{}{}", ETICHETTA_ASSISTENZA, operazione, secondo, terzo, timestamp);
}

// The ephemeral key signs a message that embeds its own PEM, and the body sends that PEM as
// publicKey.
Risultato<std::string> firma_con_effimera(const Effimera& effimera, std::string_view operazione, std::string_view terzo,
                                          std::uint64_t timestamp) {
    const std::string m = messaggio_firmato(operazione, effimera.pem_pubblica(), terzo, timestamp);
    const auto firma = effimera.firma(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
    return iw::base64(firma);
}

// Trims the spaces and lowercases ASCII before hashing, so "  ABC " and "abc" give the same
// fingerprint. Input that is empty after trimming gives nothing. The hash is SHA-256 over the
// fingerprint label followed by the GUID, written as 64 hex characters.
std::optional<std::string> impronta_di(std::string_view machine_guid) {
    const std::string t = comune::utf8::minuscole_ascii(comune::utf8::taglia_spazi(machine_guid));
    if (t.empty()) return std::nullopt;
    const std::string dati = std::string(ETICHETTA_IMPRONTA) + t;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(dati.data()), dati.size(), digest);
    return esadecimale(digest);
}

// arch is not set here and keeps its default. The fingerprint is filled only when the registry
// read succeeds and returns a value; a failed read is dropped without an error.
DatiMacchina dati_macchina() {
    DatiMacchina d;
    d.hostname = arruolamento::nome_computer();
    d.osVersion = arruolamento::versione_windows();
    d.agentVersion = std::string(VERSIONE_AGENTE);
    // The outer check is the read's success and the inner one is that a value was found.
    if (auto guid = arruolamento::leggi_valore_hklm("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"); guid && *guid)
        d.impronta = impronta_di(**guid);
    return d;
}

// Drops every trailing slash so the path's own leading slash is never doubled. For example,
// "base//" plus "/assistenza/codici" gives "base/assistenza/codici".
std::string indirizzo(std::string_view api, std::string_view percorso) {
    while (api.ends_with('/')) api.remove_suffix(1);
    return fmt::format("{}{}", api, percorso);
}

// The poll and the cancel send this same body, so both send the same four members.
std::string corpo_attesa(std::string_view chiave_pubblica, std::string_view codice, std::uint64_t timestamp,
                         std::string_view firma) {
    return comune::json::compatto(Json{{"codice", codice},
                                       {"publicKey", chiave_pubblica},
                                       {"signature", firma},
                                       {"timestamp", timestamp}});
}

Risultato<CodiceAssistenza> chiedi_codice(TrasportoHttp& http, std::string_view api, const Effimera& effimera,
                                          const DatiMacchina& dati, std::uint64_t timestamp) {
    // The third signed part is the fingerprint, or an empty string when there is none. The
    // `impronta` member is added only when a fingerprint exists, so the cloud must verify with an
    // empty part in that case.
    auto firma = firma_con_effimera(effimera, "codice", dati.impronta.value_or(""), timestamp);
    if (!firma) return std::unexpected(std::move(firma.error()));
    Json corpo{{"agentVersion", dati.agentVersion}, {"arch", dati.arch},           {"hostname", dati.hostname},
               {"osVersion", dati.osVersion},       {"publicKey", effimera.pem_pubblica()}, {"signature", *firma},
               {"timestamp", timestamp}};
    if (dati.impronta) corpo["impronta"] = *dati.impronta;
    auto risposta = http.post_json(indirizzo(api, "/assistenza/codici"), comune::json::compatto(corpo));
    if (!risposta) return std::unexpected(std::move(risposta.error()));
    // Too many requests gets its own message before the generic non-200 case.
    if (risposta->stato == 429)
        return comune::fallisce(
            "questo computer ha gia' chiesto assistenza troppe volte di fila: aspetta qualche minuto");
    if (risposta->stato != 200)
        return comune::fallisce(fmt::format("il cloud non ha dato un codice di assistenza (risposta {})", risposta->stato));

    constexpr std::string_view RECORD = "struct RispostaCodice";
    auto j = leggi_record(risposta->corpo, RECORD);
    if (!j) return std::unexpected(std::move(j.error()));
    auto codice = testo_facoltativo(*j, "codice", RECORD);
    if (!codice) return std::unexpected(std::move(codice.error()));
    if (!*codice) return std::unexpected(illeggibile(RECORD, "manca il campo `codice`"));
    // The default life is used when vitaSecondi is absent or null.
    CodiceAssistenza esito{std::move(**codice), VITA_PREDEFINITA};
    if (auto it = j->find("vitaSecondi"); it != j->end() && !it->is_null()) {
        const auto vita = comune::json::come_u64(*it);
        // The value must fit in 32 bits, so 4294967296 is rejected, and so is anything come_u64
        // does not read.
        if (!vita || *vita > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(illeggibile(RECORD, "il campo `vitaSecondi` non e' un intero di 32 bit senza segno"));
        esito.vita_secondi = static_cast<std::uint32_t>(*vita);
    }
    // An empty code is rejected only after the whole reply has parsed.
    if (esito.codice.empty()) return comune::fallisce("il cloud ha dato un codice vuoto");
    return esito;
}

Risultato<EsitoAttesa> chiedi_attesa(TrasportoHttp& http, std::string_view api, const Effimera& effimera,
                                     std::string_view codice, std::uint64_t timestamp) {
    // The poll signs operation "attesa" with the code as its third part.
    auto firma = firma_con_effimera(effimera, "attesa", codice, timestamp);
    if (!firma) return std::unexpected(std::move(firma.error()));
    auto risposta = http.post_json(indirizzo(api, "/assistenza/attesa"),
                                   corpo_attesa(effimera.pem_pubblica(), codice, timestamp, *firma));
    if (!risposta) return std::unexpected(std::move(risposta.error()));
    // 404 means the cloud no longer knows the code. It counts as a normal end, so the poll stops
    // quietly instead of retrying.
    if (risposta->stato == 404) return esito::Finita{};
    if (risposta->stato != 200) return comune::fallisce(fmt::format("il cloud ha risposto {}", risposta->stato));

    constexpr std::string_view RECORD = "struct RispostaAttesa";
    auto j = leggi_record(risposta->corpo, RECORD);
    if (!j) return std::unexpected(std::move(j.error()));
    auto stato = testo_facoltativo(*j, "stato", RECORD);
    auto studio = testo_facoltativo(*j, "nomeStudio", RECORD);
    auto device = testo_facoltativo(*j, "deviceId", RECORD);
    auto attestazione = testo_facoltativo(*j, "attestation", RECORD);
    // All four members are type-checked up front, so a wrong type in any of them fails the reply,
    // even one the returned state would not use.
    for (auto* r : {&stato, &studio, &device, &attestazione})
        if (!*r) return std::unexpected(std::move(r->error()));
    if (!*stato) return std::unexpected(illeggibile(RECORD, "manca il campo `stato`"));
    const std::string& s = **stato;
    // Maps the cloud state. "scaduto" and "annullato" both end the wait, and any unknown state is
    // an error rather than a silent wait.
    if (s == "in_attesa") return esito::InAttesa{};
    if (s == "scaduto" || s == "annullato") return esito::Finita{};
    if (s == "gia_collegato") return esito::GiaCollegato{studio->value_or("")};
    // A used code must bring a non-empty device id and attestation. The key set and studio name
    // may be empty.
    if (s == "usato") {
        if (!*device || (*device)->empty() || !*attestazione || (*attestazione)->empty())
            return comune::fallisce("il cloud dice che qualcuno ha chiamato ma non manda l'identita'");
        return esito::Chiamato{**device, **attestazione, jwks_compatto(*j), studio->value_or("")};
    }
    return comune::fallisce(fmt::format("il cloud ha risposto uno stato che non conosco: {}", s));
}

Risultato<void> annulla(TrasportoHttp& http, std::string_view api, const Effimera& effimera, std::string_view codice,
                        std::uint64_t timestamp) {
    // Cancel reuses the poll's "attesa" signature and body on another path. Every HTTP status
    // counts as done; only a transport failure comes back as an error.
    auto firma = firma_con_effimera(effimera, "attesa", codice, timestamp);
    if (!firma) return std::unexpected(std::move(firma.error()));
    auto risposta = http.post_json(indirizzo(api, "/assistenza/annulla"),
                                   corpo_attesa(effimera.pem_pubblica(), codice, timestamp, *firma));
    if (!risposta) return std::unexpected(std::move(risposta.error()));
    return {};
}

// Returns false when no identity is stored, since there is no device to declare. Otherwise it
// signs "deviceId:mode" with the machine key and returns true only on 200.
Risultato<bool> dichiara_modo(const std::filesystem::path& cartella_dati, std::string_view api, TrasportoHttp& http,
                              std::string_view modo, std::uint64_t timestamp) {
    auto id = iw::identita::leggi_identita(cartella_dati);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) return false;
    auto chiave = apri_chiave_macchina(**id);
    if (!chiave) return std::unexpected(std::move(chiave.error()));
    auto firmata = firma_macchina(*chiave, "modo", fmt::format("{}:{}", (*id)->deviceId, modo), timestamp,
                                  "la richiesta non si è firmata");
    if (!firmata) return std::unexpected(std::move(firmata.error()));
    const Json corpo{{"deviceId", (*id)->deviceId},
                     {"mode", modo},
                     {"publicKey", firmata->pem},
                     {"signature", firmata->firma},
                     {"timestamp", timestamp}};
    auto risposta = http.post_json(indirizzo(api, "/dispositivi/modo"), comune::json::compatto(corpo));
    if (!risposta) return std::unexpected(std::move(risposta.error()));
    if (risposta->stato != 200) return comune::fallisce(fmt::format("il cloud ha risposto {}", risposta->stato));
    return true;
}

// ---- Joining and leaving a studio -------------------------------------------------------------------

Risultato<EsitoResta> resta(const std::filesystem::path& cartella_dati, std::string_view api, const Effimera& effimera,
                            std::string_view device_id, TrasportoHttp& http, iw::ScrittoreProtetto& scrittore,
                            std::string_view nome_chiave, std::span<const iw::Custode> custodi, std::uint64_t timestamp) {
    // Refuses early if an identity already exists. This is checked again under the lock before
    // writing, because the cloud round trip leaves time for one to appear.
    auto presente = iw::identita::leggi_identita(cartella_dati);
    if (!presente) return std::unexpected(std::move(presente.error()));
    if (*presente)
        return comune::fallisce(
            fmt::format("questo computer e' gia' collegato a un'organizzazione (dispositivo {})", (*presente)->deviceId));

    // custodisci returns the key in one of the given custodians. A reason in its result means the
    // key is not in the TPM, which is only logged as a warning.
    auto custodita = iw::chiave::custodisci(nome_chiave, custodi);
    if (!custodita) return std::unexpected(std::move(custodita.error()).contesto("nessun custode per la chiave di questo computer"));
    if (custodita->motivo) comune::registro::warn(TARGET, "la chiave non sta nel TPM", {{"motivo", Testo{*custodita->motivo}}});
    const iw::Custodia custodia = iw::custodia_di(custodita->chiave.provider());
    const std::string backing(iw::testo_custodia(custodia));

    auto pem = iw::chiave_pubblica::pem_pubblica(custodita->chiave);
    if (!pem) return std::unexpected(std::move(pem.error()).contesto("non riesco a esportare la chiave pubblica"));
    // Signs "device_id|PEM" with the ephemeral key, which ties the new persistent public key to
    // the device the caller reached.
    auto firma = firma_con_effimera(effimera, "resta", fmt::format("{}|{}", device_id, *pem), timestamp);
    if (!firma) return std::unexpected(std::move(firma.error()));
    const Json corpo{{"chiavePersistente", *pem},
                     {"deviceId", device_id},
                     {"keyBacking", backing},
                     {"publicKey", effimera.pem_pubblica()},
                     {"signature", *firma},
                     {"timestamp", timestamp}};
    auto risposta = http.post_json(indirizzo(api, "/assistenza/resta"), comune::json::compatto(corpo));
    if (!risposta) return std::unexpected(std::move(risposta.error()));
    // 409 means the cloud already links this computer to an organization.
    if (risposta->stato == 409)
        return comune::fallisce("questo computer e' gia' collegato a un'organizzazione: scollegalo da quella prima");
    if (risposta->stato != 200) return comune::fallisce(fmt::format("il cloud ha risposto {}", risposta->stato));

    constexpr std::string_view RECORD = "struct RispostaResta";
    auto j = leggi_record(risposta->corpo, RECORD);
    if (!j) return std::unexpected(std::move(j.error()));
    auto dev = testo_facoltativo(*j, "deviceId", RECORD);
    auto tenant = testo_facoltativo(*j, "tenantId", RECORD);
    auto att = testo_facoltativo(*j, "attestation", RECORD);
    auto studio = testo_facoltativo(*j, "nomeStudio", RECORD);
    for (auto* r : {&dev, &tenant, &att, &studio})
        if (!*r) return std::unexpected(std::move(r->error()));
    // The device id, tenant and attestation must be present and non-empty; the studio name may be
    // missing.
    if (!*dev || (*dev)->empty() || !*tenant || (*tenant)->empty() || !*att || (*att)->empty())
        return comune::fallisce("il cloud ha accettato ma non ha mandato l'identita' completa");

    EsitoResta esito{**dev, **tenant, **att, jwks_compatto(*j), studio->value_or("")};
    iw::Identita id;
    id.deviceId = esito.deviceId;
    id.tenantId = esito.tenantId;
    id.attestation = esito.attestation;
    id.keyBacking = custodia;
    id.chiave = {custodita->chiave.provider(), std::string(nome_chiave)};
    // Parses without exceptions. Unparsable or empty key-set text is stored as an object with an
    // empty `keys` array.
    id.jwksCloud = Json::parse(esito.jwks, nullptr, false);
    if (id.jwksCloud.is_discarded() || esito.jwks.empty()) id.jwksCloud = Json{{"keys", Json::array()}};
    id.arruolatoIl = arruolamento::adesso_rfc3339();
    // Marks the identity as one the customer joined, which is the only kind dismetti allows to
    // leave from here.
    id.di_chi = iw::DiChi::Cliente;
    id.studio = esito.nomeStudio;

    // Enrolment writes under the same lock: from the re-read to the rename only one writer holds
    // the file, so an identity written meanwhile is never replaced.
    auto blocco = iw::identita::blocca(cartella_dati);
    if (!blocco) return std::unexpected(std::move(blocco.error()).contesto("l'identita' di questo computer non si e' scritta"));
    // Re-read while holding the lock. If an identity appeared during the request, the new one is
    // not written and the existing file is kept.
    auto riletta = iw::identita::leggi_identita(cartella_dati);
    if (!riletta) return std::unexpected(std::move(riletta.error()));
    if (*riletta)
        return comune::fallisce(fmt::format(
            "questo computer si e' collegato a un'organizzazione mentre aspettavo il cloud (dispositivo {})",
            (*riletta)->deviceId));
    if (auto scritta = iw::identita::scrivi_identita(cartella_dati, id, scrittore); !scritta)
        return std::unexpected(std::move(scritta.error()).contesto("l'identita' di questo computer non si e' scritta"));
    return esito;
}

// Returns the studio name for display, or nothing when the stored name is empty. Identities marked
// Proprio are refused before any request is made.
Risultato<std::optional<std::string>> dismetti(const std::filesystem::path& cartella_dati, std::string_view api,
                                               TrasportoHttp& http, std::uint64_t timestamp) {
    auto id = iw::identita::leggi_identita(cartella_dati);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) return comune::fallisce("questo computer non e' collegato a nessuno");
    if ((*id)->di_chi == iw::DiChi::Proprio)
        return comune::fallisce("questo computer e' di un'organizzazione che lo amministra: lo scollega chi lo amministra");
    auto chiave = apri_chiave_macchina(**id);
    if (!chiave) return std::unexpected(std::move(chiave.error()));
    auto firmata = firma_macchina(*chiave, "dismetti", (*id)->deviceId, timestamp, "la richiesta non si e' firmata");
    if (!firmata) return std::unexpected(std::move(firmata.error()));
    const Json corpo{{"deviceId", (*id)->deviceId},
                     {"publicKey", firmata->pem},
                     {"signature", firmata->firma},
                     {"timestamp", timestamp}};
    auto risposta = http.post_json(indirizzo(api, "/assistenza/dismetti"), comune::json::compatto(corpo));
    if (!risposta) return std::unexpected(std::move(risposta.error()));
    // 404 and 409 still delete the local identity, because the cloud no longer holds the link.
    if (risposta->stato == 404 || risposta->stato == 409)
        comune::registro::warn(TARGET, "servizio: il cloud non conosceva piu' questo collegamento: butto lo stesso l'identita'");
    else if (risposta->stato != 200)
        return comune::fallisce(fmt::format("il cloud ha risposto {}", risposta->stato));
    const auto percorso = iw::identita::percorso_identita(cartella_dati);
    std::error_code ec;
    // remove returns false both on error and when the file is already gone. ENOENT stands in when
    // there is no error code, so a file that vanished still reports a failure.
    if (!std::filesystem::remove(percorso, ec)) {
        Errore e = comune::errore_da_errno(ec ? ec.value() : ENOENT);
        return std::unexpected(std::move(e).contesto(fmt::format("tolgo {}", percorso.string())));
    }
    if ((*id)->studio.empty()) return std::optional<std::string>{};
    return std::optional<std::string>((*id)->studio);
}

// ---- Blocking jobs ------------------------------------------------------------------------------------

Risultato<CodiceAssistenza> codice_bloccante(const std::string& api, std::shared_ptr<const Effimera> effimera,
                                             const DatiMacchina& dati) {
    // Each blocking wrapper takes its client and the current Unix time at the moment it runs.
    auto http = client();
    if (!http) return std::unexpected(std::move(http.error()));
    return chiedi_codice(**http, api, *effimera, dati, secondi_unix());
}

Risultato<EsitoAttesa> attesa_bloccante(const std::string& api, const std::string& codice,
                                        std::shared_ptr<const Effimera> effimera) {
    auto http = client();
    if (!http) return std::unexpected(std::move(http.error()));
    return chiedi_attesa(**http, api, *effimera, codice, secondi_unix());
}

Risultato<void> annulla_bloccante(const std::string& api, const std::string& codice,
                                  std::shared_ptr<const Effimera> effimera) {
    auto http = client();
    if (!http) return std::unexpected(std::move(http.error()));
    return annulla(**http, api, *effimera, codice, secondi_unix());
}

Risultato<EsitoResta> resta_bloccante(const std::filesystem::path& cartella_dati, const std::string& api,
                                      const std::string& device_id, std::shared_ptr<const Effimera> effimera) {
    auto http = client();
    if (!http) return std::unexpected(std::move(http.error()));
    arruolamento::ScrittoreIdentita scrittore;
    // Always uses the fixed device key name and custodian list.
    return resta(cartella_dati, api, *effimera, device_id, **http, scrittore, iw::NOME_CHIAVE_DISPOSITIVO, iw::CUSTODI,
                 secondi_unix());
}

Risultato<std::optional<std::string>> dismetti_bloccante(const std::filesystem::path& cartella_dati,
                                                         const std::string& api) {
    auto http = client();
    if (!http) return std::unexpected(std::move(http.error()));
    return dismetti(cartella_dati, api, **http, secondi_unix());
}

// Reads the mode from the policy before opening a client. Returns the declared mode, or nothing
// when there is no identity.
Risultato<std::optional<std::string>> dichiara_modo_da_policy(const std::filesystem::path& cartella_dati,
                                                              const std::string& api, std::uint64_t timestamp) {
    auto p = policy::leggi_policy(percorsi::policy(cartella_dati));
    if (!p) return std::unexpected(std::move(p.error()).contesto("la policy non si legge"));
    const std::string modo(policy::testo(p->modo));
    auto http = client();
    if (!http) return std::unexpected(std::move(http.error()));
    auto dichiarato = dichiara_modo(cartella_dati, api, **http, modo, timestamp);
    if (!dichiarato) return std::unexpected(std::move(dichiarato.error()));
    if (!*dichiarato) return std::optional<std::string>{};
    return std::optional<std::string>(modo);
}

// Only logs the outcome and returns nothing to the caller; success is logged only when a mode was
// actually declared.
void dichiara_modo_bloccante(const std::filesystem::path& cartella_dati, const std::string& api) {
    auto esito = dichiara_modo_da_policy(cartella_dati, api, secondi_unix());
    if (!esito)
        comune::registro::warn(TARGET,
                               "servizio: la modalita' non si e' dichiarata al cloud dopo il «resta collegato» (ci riprova "
                               "l'avvio)",
                               {{"errore", Testo{esito.error().testo()}}});
    else if (*esito)
        comune::registro::info(TARGET, "servizio: modalita' dichiarata al cloud dopo il «resta collegato»",
                               {{"modo", Testo{**esito}}});
}

}  // namespace tolva_agent::assistenza
