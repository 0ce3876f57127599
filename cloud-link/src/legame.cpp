/*
 * Checks that a signature binds a DTLS certificate fingerprint to a session, and derives a short
 * code that both peers can show to each other. The fingerprint is taken from the first fingerprint
 * attribute in an SDP text, and only a SHA-256 fingerprint is accepted. It is then brought to one
 * canonical uppercase form, so that both ends sign and check exactly the same bytes. The signed
 * message joins a fixed label, the session id, the role and the fingerprint. The six-digit code
 * comes from HKDF-SHA256 over the two values in sorted order, so either side gets the same code.
 */
#include <cloud_link/legame.hpp>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>

#include <fmt/format.h>

#include <comune/fatale.hpp>
#include <comune/utf8.hpp>

#include <cloud_link/busta.hpp>

namespace cloud_link::legame {

namespace {

constexpr std::string_view ETICHETTA = "tolva-dtls-v1";
constexpr std::string_view INFO_CODICE = "tolva-sas-v1";

// Only uppercase hex counts, because fingerprints are uppercased before this check.
bool esadecimale_maiuscolo(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Derives 4 bytes with no salt parameter. The context and the KDF are freed on every path before
// the result is checked.
std::array<cripto::Byte, 4> hkdf_sha256(std::string_view ikm, std::string_view info) {
    std::array<cripto::Byte, 4> out{};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    // HKDF-SHA256 is part of every OpenSSL 3 default provider; without it nothing here can work.
    if (!ok) comune::errore_fatale("HKDF-SHA256 di OpenSSL non disponibile: " + cripto::errore_openssl());
    return out;
}

}  // namespace

std::string_view nome_codice(CodiceLegame c) {
    static constexpr std::string_view T[] = {"fingerprint_assente", "hash_non_sha256", "fingerprint_malformato",
                                             "firma_non_decodificabile", "firma_non_valida"};
    // The table order must follow the order of the CodiceLegame enumerators, since the enum value
    // is used directly as the index.
    return T[static_cast<int>(c)];
}

std::string testo_errore(const ErroreLegame& e) {
    // Only the unsupported-hash error carries extra text, for example "hash_non_sha256 (sha-1)".
    if (e.codice == CodiceLegame::HashNonSha256) return fmt::format("{} ({})", nome_codice(e.codice), e.hash);
    return std::string(nome_codice(e.codice));
}

bool fingerprint_canonico(std::string_view t) {
    // 32 bytes give 64 hex digits plus 31 colons, so the length must be 95. Colons sit at every
    // index where i % 3 == 2, as in "AB:CD:…".
    if (t.size() != 95) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i % 3 == 2) {
            if (t[i] != ':') return false;
        } else if (!esadecimale_maiuscolo(t[i])) {
            return false;
        }
    }
    return true;
}

std::vector<cripto::Byte> messaggio_legame(std::string_view sid, Ruolo ruolo, std::string_view fingerprint) {
    // The parts are joined with no separators. The role word differs between the two roles, so a
    // message signed for one role never equals the message for the other role.
    std::string m;
    m += ETICHETTA;
    m += sid;
    m += ruolo == Ruolo::Agent ? "agent" : "viewer";
    m += fingerprint;
    return {m.begin(), m.end()};
}

comune::Risultato<std::string> firma_legame(Firmatario& firmatario, std::string_view sid, std::string_view fingerprint) {
    // The local side always signs as Agent, while verifica_legame checks the peer's signature
    // against the Viewer message.
    auto firma = firmatario.firma(messaggio_legame(sid, Ruolo::Agent, fingerprint));
    if (!firma) return std::unexpected(firma.error());
    return cripto::base64(*firma);
}

std::expected<void, ErroreLegame> verifica_legame(const cripto::ChiavePubblica& ckey, std::string_view sid,
                                                  std::string_view fingerprint, std::string_view firma) {
    auto byte = cripto::da_base64(firma);
    // Bad base64 and a decoded signature that fails the size check both report
    // FirmaNonDecodificabile, not FirmaNonValida.
    if (!byte || !cripto::firma_nei_limiti(*byte)) return std::unexpected(ErroreLegame{CodiceLegame::FirmaNonDecodificabile, {}});
    if (!ckey.verifica(messaggio_legame(sid, Ruolo::Viewer, fingerprint), *byte))
        return std::unexpected(ErroreLegame{CodiceLegame::FirmaNonValida, {}});
    return {};
}

std::expected<std::string, ErroreLegame> fingerprint_da_sdp(std::string_view sdp) {
    constexpr std::string_view ATTRIBUTO = "a=fingerprint:";
    std::size_t inizio = 0;
    // The `<=` lets an empty SDP, or a trailing newline, produce one last empty line. That line
    // matches nothing and then stops the loop.
    while (inizio <= sdp.size()) {
        const auto fine = sdp.find('\n', inizio);
        std::string_view riga = sdp.substr(inizio, fine == std::string_view::npos ? std::string_view::npos : fine - inizio);
        while (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
        // Only the first fingerprint line decides the result: it returns either the value or an
        // error, and later lines are never read.
        if (riga.starts_with(ATTRIBUTO)) {
            const std::string_view resto = comune::utf8::taglia_spazi(riga.substr(ATTRIBUTO.size()));
            const auto spazio = resto.find(' ');
            // The hash name is the token before the first space. If there is no space, the whole
            // rest is the hash name and the value stays empty, which later fails the canonical
            // check.
            const std::string_view hash = resto.substr(0, spazio);
            const std::string_view valore =
                spazio == std::string_view::npos ? std::string_view{} : comune::utf8::taglia_spazi(resto.substr(spazio + 1));
            // The hash name is compared without regard to case, so "SHA-256" is accepted as well.
            if (!comune::utf8::uguali_ascii_senza_maiuscole(hash, "sha-256"))
                return std::unexpected(ErroreLegame{CodiceLegame::HashNonSha256, taglia_pulito(hash, 16)});
            std::string maiuscolo(valore);
            for (char& c : maiuscolo)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (!fingerprint_canonico(maiuscolo)) return std::unexpected(ErroreLegame{CodiceLegame::FingerprintMalformato, {}});
            return maiuscolo;
        }
        if (fine == std::string_view::npos) break;
        inizio = fine + 1;
    }
    return std::unexpected(ErroreLegame{CodiceLegame::FingerprintAssente, {}});
}

std::string codice_di_sicurezza(std::string_view a, std::string_view b) {
    // Sorting the inputs makes the code independent of argument order, so codice_di_sicurezza(x,
    // y) == codice_di_sicurezza(y, x).
    if (b < a) std::swap(a, b);
    std::string ikm;
    ikm += a;
    ikm += '|';
    ikm += b;
    const auto out = hkdf_sha256(ikm, INFO_CODICE);
    // The bytes are read big-endian. For example, 00 01 E2 40 gives 123456, which is shown as
    // "123456". A value of 42 would be shown as "000042".
    const std::uint32_t n = (std::uint32_t{out[0]} << 24) | (std::uint32_t{out[1]} << 16) | (std::uint32_t{out[2]} << 8) | out[3];
    return fmt::format("{:06}", n % 1'000'000);
}

}  // namespace cloud_link::legame
