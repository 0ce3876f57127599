/*
 * Opens, creates, uses and exports the machine key through the key-storage wrapper. A candidate
 * provider is opened, then the named key is opened or, failing that, created and finalized, and
 * the two handles pass to a ChiaveMacchina, which frees the key handle before the provider handle.
 * custodisci tries the candidates in order and keeps the first that holds the key, logging each
 * failure. Signing hashes the message with SHA-256 here and takes a 64-byte signature from the
 * provider. The public point is parsed out of the exported blob and wrapped as
 * SubjectPublicKeyInfo DER and PEM.
 */
#include <identita_win/chiave.hpp>

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <comune/registro.hpp>

namespace identita_win {

namespace nc = piattaforma::chiavi;

namespace {

// Log target for the warnings custodisci writes.
constexpr std::string_view TARGET = "identita_win::chiave";

// The 27 bytes before X and Y: SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING 04 ... }.
constexpr std::array<std::uint8_t, 27> INTESTAZIONE_SPKI = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// A key-storage status as the cause of an error.
Errore da_stato(nc::Stato s) { return Errore(nc::testo_stato(s), static_cast<int>(s)); }

// Every call is silent, so the provider must not prompt. The machine flag is added only when the
// candidate asks for it, and the same flags serve both opening and creating, so a key is looked up
// in the scope it was created in.
std::uint32_t flag_di(const Custode& c) {
    return nc::NCRYPT_SILENT_FLAG | (c.chiave_di_macchina ? nc::NCRYPT_MACHINE_KEY_FLAG : 0u);
}

// Reads four bytes as a little-endian integer; the caller must make sure four bytes are there.
// Bytes 20 00 00 00 give 32.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Any value other than Tpm reads as "software".
std::string_view testo_custodia(Custodia c) { return c == Custodia::Tpm ? "tpm" : "software"; }

// The match is exact and case-sensitive: "TPM" or "Software" fail with the list of accepted texts.
Risultato<Custodia> custodia_da_testo(std::string_view testo) {
    if (testo == "tpm") return Custodia::Tpm;
    if (testo == "software") return Custodia::Software;
    return comune::fallisce(fmt::format("variante sconosciuta \"{}\": ammesse \"tpm\" e \"software\"", testo));
}

// Any name other than the exact TPM provider, an unknown one included, maps to Software.
Custodia custodia_di(std::string_view provider) { return provider == PROVIDER_TPM ? Custodia::Tpm : Custodia::Software; }

// ---- ChiaveMacchina ----------------------------------------------------------------------------

ChiaveMacchina::ChiaveMacchina(std::string provider, nc::Maniglia maniglia_provider, nc::Maniglia maniglia_chiave)
    : provider_(std::move(provider)), provider_maniglia_(maniglia_provider), chiave_(maniglia_chiave) {}

// The moved-from object is left with zero handles, so its destructor frees nothing.
ChiaveMacchina::ChiaveMacchina(ChiaveMacchina&& altra) noexcept
    : provider_(std::move(altra.provider_)),
      provider_maniglia_(std::exchange(altra.provider_maniglia_, 0)),
      chiave_(std::exchange(altra.chiave_, 0)) {}

// The guard keeps a self-move from freeing the handles and then taking back zeros. Otherwise the
// current handles are freed first, so the key being replaced does not leak.
ChiaveMacchina& ChiaveMacchina::operator=(ChiaveMacchina&& altra) noexcept {
    if (this != &altra) {
        // Frees this object's handles before it takes the other's.
        chiudi_maniglie(*this);
        provider_ = std::move(altra.provider_);
        provider_maniglia_ = std::exchange(altra.provider_maniglia_, 0);
        chiave_ = std::exchange(altra.chiave_, 0);
    }
    return *this;
}

// Frees whatever handles are still held; zero handles are skipped.
ChiaveMacchina::~ChiaveMacchina() { chiudi_maniglie(*this); }

// Key first, then provider; a failed free still counts as released.
void chiudi_maniglie(ChiaveMacchina& c) noexcept {
    // std::exchange zeroes the field before the free, so a second close finds nothing to release.
    if (c.chiave_ != 0) nc::libera(std::exchange(c.chiave_, 0));
    if (c.provider_maniglia_ != 0) nc::libera(std::exchange(c.provider_maniglia_, 0));
}

// ---- chiave ------------------------------------------------------------------------------------

namespace chiave {

// Returns a raw provider handle that the caller must free or hand to a ChiaveMacchina.
Risultato<nc::Maniglia> apri_custode(const Custode& custode) {
    nc::Maniglia provider = 0;
    const nc::Stato s = nc::apri_provider(provider, custode.provider, 0);
    // The provider name goes into the error so the caller can tell which candidate failed.
    if (s != nc::OK) return std::unexpected(da_stato(s).contesto(fmt::format("apro il provider {}", custode.provider)));
    return provider;
}

Risultato<ChiaveMacchina> apri(std::string_view nome, const Custode& custode) {
    auto provider = apri_custode(custode);
    if (!provider) return std::unexpected(std::move(provider.error()));
    nc::Maniglia k = 0;
    const nc::Stato s = nc::apri_chiave(*provider, k, nome, 0, flag_di(custode));
    if (s != nc::OK) {
        // No ChiaveMacchina owns the provider handle yet, so it has to be freed here before
        // returning.
        nc::libera(*provider);
        return std::unexpected(
            da_stato(s).contesto(fmt::format("apro la chiave {} in {} (non si crea)", nome, custode.provider)));
    }
    return ChiaveMacchina(std::string(custode.provider), *provider, k);
}

Risultato<ChiaveMacchina> apri_o_crea(std::string_view nome, const Custode& custode) {
    auto provider = apri_custode(custode);
    if (!provider) return std::unexpected(std::move(provider.error()));
    nc::Maniglia k = 0;
    // Opens with the same flags that creation uses below.
    const nc::Stato aperta = nc::apri_chiave(*provider, k, nome, 0, flag_di(custode));
    // On success the provider and key handles pass to the new ChiaveMacchina, which now owns them.
    if (aperta == nc::OK) return ChiaveMacchina(std::string(custode.provider), *provider, k);

    // Whatever the opening said, we try to create: the error is only quoted.
    const nc::Stato creata =
        nc::crea_chiave_persistente(*provider, k, nc::BCRYPT_ECDSA_P256_ALGORITHM, nome, 0, flag_di(custode));
    // If creation fails, only the provider handle is freed. The error quotes both the creation
    // status and the earlier opening status.
    if (creata != nc::OK) {
        nc::libera(*provider);
        return std::unexpected(da_stato(creata).contesto(fmt::format("creo la chiave {} in {} (l'apertura ha detto: {})",
                                                                     nome, custode.provider, nc::testo_stato(aperta))));
    }
    // The key handle already exists at this point, so a failure here frees both handles, key
    // first, in the order chiudi_maniglie uses.
    const nc::Stato finalizzata = nc::finalizza_chiave(k, nc::NCRYPT_SILENT_FLAG);
    if (finalizzata != nc::OK) {
        nc::libera(k);
        nc::libera(*provider);
        return std::unexpected(da_stato(finalizzata).contesto("finalizzo la chiave"));
    }
    return ChiaveMacchina(std::string(custode.provider), *provider, k);
}

// Returns the first candidate that holds the key. Example: if the TPM provider fails and the
// software one succeeds, software is true and motivo holds the TPM provider's name and its error.
// An empty span fails with "nessun candidato".
Risultato<ChiaveCustodita> custodisci(std::string_view nome, std::span<const Custode> custodi) {
    std::optional<std::string> primo_fallimento;
    for (const Custode& c : custodi) {
        auto k = apri_o_crea(nome, c);
        if (k) {
            // The string_view comparison is on content, so any provider other than the TPM one
            // counts as software.
            const bool software = c.provider != PROVIDER_TPM;
            return ChiaveCustodita{std::move(*k), software, primo_fallimento};
        }
        const std::string errore = k.error().testo();
        comune::registro::warn(TARGET, "custode non disponibile",
                               {{"custode", std::string(c.provider)}, {"errore", comune::registro::Testo{errore}}});
        // Only the first failure is kept; later candidates are logged but not quoted.
        if (!primo_fallimento) primo_fallimento = fmt::format("{}: {}", c.provider, errore);
    }
    return comune::fallisce(fmt::format("nessun custode ha potuto tenere la chiave: {}",
                                        primo_fallimento.value_or("nessun candidato")));
}

// Asks the provider twice: first with an empty buffer to learn the size, then with a buffer of
// that size to sign.
Risultato<Firma> firma(const ChiaveMacchina& chiave, std::span<const std::uint8_t> messaggio) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(messaggio.data(), messaggio.size(), digest.data());

    std::uint32_t dimensione = 0;
    nc::Stato s = nc::firma_hash(chiave.maniglia(), digest, {}, dimensione, nc::NCRYPT_SILENT_FLAG);
    if (s != nc::OK) return std::unexpected(da_stato(s).contesto("chiedo quanto e' lunga la firma"));
    std::vector<std::uint8_t> buffer(dimensione);
    std::uint32_t scritti = 0;
    s = nc::firma_hash(chiave.maniglia(), digest, buffer, scritti, nc::NCRYPT_SILENT_FLAG);
    if (s != nc::OK) return std::unexpected(da_stato(s).contesto("firmo"));
    // P1363 is r then s at 32 bytes each, so any other length is refused before the copy.
    if (scritti != 64) return comune::fallisce(fmt::format("una firma P-256 in P1363 e' 64 byte, non {}", scritti));
    Firma out{};
    std::copy_n(buffer.begin(), 64, out.begin());
    return out;
}

Risultato<Firma> firma(const ChiaveMacchina& chiave, std::string_view messaggio) {
    // Signs the bytes of the text as they are, with no terminator and no change of encoding.
    return firma(chiave, std::span(reinterpret_cast<const std::uint8_t*>(messaggio.data()), messaggio.size()));
}

// The code reads the exported blob as a 4-byte magic, a 4-byte coordinate length, then X and Y in
// 32 bytes each, with the same size query then fill as firma.
Risultato<PuntoPubblico> esporta_punto(const ChiaveMacchina& chiave) {
    std::uint32_t dimensione = 0;
    nc::Stato s = nc::esporta_chiave(chiave.maniglia(), nc::BCRYPT_ECCPUBLIC_BLOB, {}, dimensione, nc::NCRYPT_SILENT_FLAG);
    if (s != nc::OK) return std::unexpected(da_stato(s).contesto("chiedo quanto e' lungo il blob della chiave pubblica"));
    std::vector<std::uint8_t> blob(dimensione);
    std::uint32_t scritti = 0;
    s = nc::esporta_chiave(chiave.maniglia(), nc::BCRYPT_ECCPUBLIC_BLOB, blob, scritti, nc::NCRYPT_SILENT_FLAG);
    if (s != nc::OK) return std::unexpected(da_stato(s).contesto("esporto la chiave pubblica"));

    // Uses the smaller of the reported count and the buffer size, so no read can go past the
    // buffer.
    const std::size_t n = std::min<std::size_t>(scritti, blob.size());
    if (n < 8) return comune::fallisce("blob della chiave pubblica troppo corto");
    const std::uint32_t magia = le32(blob.data());
    if (magia != nc::BCRYPT_ECDSA_PUBLIC_P256_MAGIC)
        return comune::fallisce(fmt::format("il blob non e' una chiave pubblica ECDSA P-256: magic 0x{:08x}, atteso 0x{:08x}",
                                            magia, nc::BCRYPT_ECDSA_PUBLIC_P256_MAGIC));
    const std::uint32_t coordinata = le32(blob.data() + 4);
    if (coordinata != 32) return comune::fallisce(fmt::format("una P-256 ha coordinate di 32 byte, non {}", coordinata));
    // 8 header bytes + 32 for X + 32 for Y = 72.
    if (n < 72) return comune::fallisce(fmt::format("blob incompleto: {} byte", n));
    PuntoPubblico p{};
    std::copy_n(blob.begin() + 8, 32, p.x.begin());
    std::copy_n(blob.begin() + 40, 32, p.y.begin());
    return p;
}

// Takes the key by value, so the caller moves it in; the handles are freed here and the destructor
// then finds zeros.
void chiudi(ChiaveMacchina chiave) { chiudi_maniglie(chiave); }

}  // namespace chiave

// ---- chiave_pubblica ---------------------------------------------------------------------------

std::string base64(std::span<const std::uint8_t> dati) {
    // Four characters for each started group of three bytes: 64 bytes give 4 × 22 = 88, and 91
    // bytes give 4 × 31 = 124. The string is then cut to the count EVP_EncodeBlock returns.
    std::string out(4 * ((dati.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), dati.data(), static_cast<int>(dati.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

namespace chiave_pubblica {

// The header fills bytes 0 to 26, X fills 27 to 58 and Y fills 59 to 90: 27 + 32 + 32 = 91.
std::array<std::uint8_t, 91> spki_p256(std::span<const std::uint8_t, 32> x, std::span<const std::uint8_t, 32> y) {
    std::array<std::uint8_t, 91> der{};
    std::copy(INTESTAZIONE_SPKI.begin(), INTESTAZIONE_SPKI.end(), der.begin());
    std::copy(x.begin(), x.end(), der.begin() + 27);
    std::copy(y.begin(), y.end(), der.begin() + 59);
    return der;
}

// The 124 base64 characters split into lines of 64 and 60. So 27 (BEGIN line) + 65 + 61 + 25 (END
// line) = 178 characters, and the text ends with a line end.
std::string spki_pem(std::span<const std::uint8_t, 32> x, std::span<const std::uint8_t, 32> y) {
    const auto der = spki_p256(x, y);
    const std::string b64 = base64(der);  // 124 characters
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) {
        pem += b64.substr(i, 64);
        pem += '\n';
    }
    pem += "-----END PUBLIC KEY-----\n";
    return pem;
}

// Errors from the export pass through unchanged.
Risultato<std::string> pem_pubblica(const ChiaveMacchina& chiave) {
    auto punto = chiave::esporta_punto(chiave);
    if (!punto) return std::unexpected(std::move(punto.error()));
    return spki_pem(punto->x, punto->y);
}

}  // namespace chiave_pubblica

}  // namespace identita_win
