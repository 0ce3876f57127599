/*
 * Provides Base64 coding, SHA-256 and P-256 ECDSA public keys on top of OpenSSL. A key comes from
 * its raw x and y coordinates, or from a 91-byte DER SubjectPublicKeyInfo whose fixed prefix must
 * match TESTA_SPKI_P256. Both routes end in da_coordinate, which checks the point before handing
 * out a key. Signatures arrive as raw 64-byte r then s, are range-checked against ORDINE,
 * re-encoded as DER and checked with OpenSSL's digest-verify. The key and signature paths empty
 * the thread's error queue before returning, so errore_openssl only reports errors left by other
 * calls.
 */
#include <cloud_link/cripto.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace cloud_link::cripto {

namespace {

constexpr char ALFABETO[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char ALFABETO_URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The P-256 group order n, big-endian.
constexpr Byte32 ORDINE = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                           0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Position of c in the chosen 64-character alphabet, or -1 for any other character, "=" included.
int valore(char c, bool url) {
    const char* alfabeto = url ? ALFABETO_URL : ALFABETO;
    for (int i = 0; i < 64; ++i)
        if (alfabeto[i] == c) return i;
    return -1;
}

// Both alphabets; `con_padding` demands the "=" tail, otherwise it is refused.
comune::Risultato<std::vector<Byte>> decodifica(std::string_view t, bool url, bool con_padding) {
    std::size_t dati = t.size();
    // Padded input must come in whole 4-character groups, and at most two trailing "=" are
    // stripped. A third "=", or one in the middle, fails later as an invalid character.
    if (con_padding) {
        if (t.size() % 4 != 0) return comune::fallisce(fmt::format("lunghezza {} non multipla di 4", t.size()));
        if (dati > 0 && t[dati - 1] == '=') --dati;
        if (dati > 0 && t[dati - 1] == '=') --dati;
    } else if (t.size() % 4 == 1) {
        return comune::fallisce(fmt::format("lunghezza {} impossibile", t.size()));
    }
    std::vector<Byte> out;
    out.reserve(dati * 3 / 4);
    // acc only ever grows to the left. Bits pushed past the 32 have already been emitted, since at
    // most 13 pending bits are needed at once.
    std::uint32_t acc = 0;
    int bit = 0;
    for (std::size_t i = 0; i < dati; ++i) {
        const int v = valore(t[i], url);
        if (v < 0) return comune::fallisce(fmt::format("carattere non valido alla posizione {}", i));
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bit += 6;
        // Each character adds 6 bits, and every full 8 become a byte. For 3 characters, 18 bits
        // give two bytes and leave 2 bits over.
        if (bit >= 8) {
            bit -= 8;
            out.push_back(static_cast<Byte>((acc >> bit) & 0xFF));
        }
    }
    // The bits left after the last byte must be zero, so each byte string has exactly one accepted
    // encoding. With 3 data characters, those are the 2 low bits of the last value.
    if (bit > 0 && (acc & ((1u << bit) - 1)) != 0)
        return comune::fallisce("bit finali non nulli");
    return out;
}

std::string codifica(std::span<const Byte> d, const char* alfabeto, bool padding) {
    std::string out;
    // Every 3 bytes, or a trailing 1 or 2, take 4 characters, so 4 bytes reserve 8.
    out.reserve((d.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // A whole group of 24 bits is split into four 6-bit indices, taken from the top.
    for (; i + 3 <= d.size(); i += 3) {
        const std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(alfabeto[(v >> s) & 63]);
    }
    const std::size_t resto = d.size() - i;
    // One leftover byte gives 12 bits and two characters, the second with its low 4 bits zero. Two
    // leftover bytes give 18 bits and three characters. Padding then fills the group to 4.
    if (resto == 1) {
        const std::uint32_t v = d[i] << 16;
        out.push_back(alfabeto[(v >> 18) & 63]);
        out.push_back(alfabeto[(v >> 12) & 63]);
        if (padding) out += "==";
    } else if (resto == 2) {
        const std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
        out.push_back(alfabeto[(v >> 18) & 63]);
        out.push_back(alfabeto[(v >> 12) & 63]);
        out.push_back(alfabeto[(v >> 6) & 63]);
        if (padding) out += "=";
    }
    return out;
}

// True only for 1 <= v < n. A byte-by-byte comparison is the numeric order here because v and
// ORDINE are both big-endian and the caller passes 32 bytes.
bool nell_intervallo(std::span<const Byte> v) {
    bool zero = true;
    for (Byte b : v) zero = zero && b == 0;
    if (zero) return false;
    return std::lexicographical_compare(v.begin(), v.end(), ORDINE.begin(), ORDINE.end());
}

}  // namespace

std::string base64(std::span<const Byte> dati) { return codifica(dati, ALFABETO, true); }

// Standard alphabet with mandatory padding; da_base64url takes the URL alphabet without padding,
// so any "=" there is an invalid character.
comune::Risultato<std::vector<Byte>> da_base64(std::string_view testo) { return decodifica(testo, false, true); }

comune::Risultato<std::vector<Byte>> da_base64url(std::string_view testo) {
    return decodifica(testo, true, false);
}

// The digest length written into n is 32 for SHA-256 and is not read.
Byte32 sha256(std::span<const Byte> dati) {
    Byte32 h{};
    unsigned int n = 0;
    EVP_Digest(dati.data(), dati.size(), h.data(), &n, EVP_sha256(), nullptr);
    return h;
}

// The prefix comes first, then x in bytes 27 to 58 and y in bytes 59 to 90, for 27 + 32 + 32 = 91.
// This is exactly the layout da_spki accepts.
std::array<Byte, 91> spki_p256(const Byte32& x, const Byte32& y) {
    std::array<Byte, 91> der{};
    std::copy(TESTA_SPKI_P256.begin(), TESTA_SPKI_P256.end(), der.begin());
    std::copy(x.begin(), x.end(), der.begin() + 27);
    std::copy(y.begin(), y.end(), der.begin() + 59);
    return der;
}

// The DER is written as padded Base64 in lines of 64 characters, each ending in a newline. A
// 91-byte key gives 124 characters, so one line of 64 and one of 60.
std::string pem_spki(std::span<const Byte> der) {
    const std::string b = base64(der);
    std::string out = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t i = 0; i < b.size(); i += 64) {
        out += b.substr(i, 64);
        out += '\n';
    }
    out += "-----END PUBLIC KEY-----\n";
    return out;
}

std::optional<ChiavePubblica> ChiavePubblica::da_coordinate(const Byte32& x, const Byte32& y) {
    // Built from the point itself rather than decoded from its DER: every permit brings a key, and
    // the general decoder costs several times the signature check.
    std::array<Byte, 65> punto{0x04};
    // Uncompressed SEC1 point: the 0x04 tag, then x at offsets 1 to 32 and y at 33 to 64.
    std::copy(x.begin(), x.end(), punto.begin() + 1);
    std::copy(y.begin(), y.end(), punto.begin() + 33);
    // A writable array because the OSSL_PARAM constructor takes a non-const char*; length 0 makes
    // it use the string's own length.
    char gruppo[] = "prime256v1";
    OSSL_PARAM parametri[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, gruppo, 0),
                              OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, punto.data(), punto.size()),
                              OSSL_PARAM_construct_end()};
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* dai_dati = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    const bool fatta = dai_dati != nullptr && EVP_PKEY_fromdata_init(dai_dati) == 1 &&
                       EVP_PKEY_fromdata(dai_dati, &k, EVP_PKEY_PUBLIC_KEY, parametri) == 1;
    EVP_PKEY_CTX_free(dai_dati);
    // On any failure, whatever was built is freed and the error queue emptied, so a rejected key
    // leaves nothing behind for errore_openssl.
    if (!fatta || k == nullptr) {
        EVP_PKEY_free(k);
        ERR_clear_error();
        return std::nullopt;
    }
    // From here on the shared_ptr frees the EVP_PKEY, also on the early return below.
    std::shared_ptr<EVP_PKEY> chiave(k, EVP_PKEY_free);
    // On the curve and not the point at infinity; on P-256 (cofactor 1) that is the whole check.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    const bool buona = c != nullptr && EVP_PKEY_public_check_quick(c) == 1;
    EVP_PKEY_CTX_free(c);
    ERR_clear_error();
    if (!buona) return std::nullopt;
    return ChiavePubblica(x, y, std::move(chiave));
}

std::optional<ChiavePubblica> ChiavePubblica::da_spki(std::span<const Byte> der) {
    // Only the exact 91-byte encoding with the expected prefix is taken. Any other DER, even of a
    // valid P-256 key, is refused.
    if (der.size() != 91 || !std::equal(TESTA_SPKI_P256.begin(), TESTA_SPKI_P256.end(), der.begin()))
        return std::nullopt;
    Byte32 x{}, y{};
    std::copy(der.begin() + 27, der.begin() + 59, x.begin());
    std::copy(der.begin() + 59, der.end(), y.begin());
    return da_coordinate(x, y);
}

// 64 bytes, r then s, each of which must lie in 1..n-1.
bool firma_nei_limiti(std::span<const Byte> firma) {
    return firma.size() == 64 && nell_intervallo(firma.first(32)) && nell_intervallo(firma.subspan(32));
}

bool ChiavePubblica::verifica(std::span<const Byte> messaggio, std::span<const Byte> firma) const {
    if (!firma_nei_limiti(firma)) return false;
    // ECDSA_SIG_set0 takes ownership of r and s, so ECDSA_SIG_free releases them as well.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(firma.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(firma.data() + 32, 32, nullptr);
    ECDSA_SIG_set0(sig, r, s);
    unsigned char* der = nullptr;
    // EVP_DigestVerify wants a DER signature, so r and s are re-encoded. i2d allocates der, which
    // OPENSSL_free releases below, also when n <= 0 left it null.
    const int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    bool ok = false;
    if (n > 0) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // The message is hashed with SHA-256 inside the verify. Any result but 1 counts as a
        // failed check.
        ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, k_.get()) == 1 &&
             EVP_DigestVerify(md, der, static_cast<std::size_t>(n), messaggio.data(), messaggio.size()) == 1;
        EVP_MD_CTX_free(md);
    }
    OPENSSL_free(der);
    ERR_clear_error();
    return ok;
}

// Drains the thread's OpenSSL error queue in order, joining the entries with "; ". With an empty
// queue it returns a fixed fallback text.
std::string errore_openssl() {
    std::string testo;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!testo.empty()) testo += "; ";
        testo += buf;
    }
    return testo.empty() ? "errore di OpenSSL senza dettagli" : testo;
}

}  // namespace cloud_link::cripto
