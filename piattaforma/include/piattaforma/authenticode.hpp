#pragma once
// Authenticode on this system: `osslsigncode verify` against the layer's trust store stands for
// WinVerifyTrust, and the package's embedded PKCS #7 message (read with OpenSSL) gives the signer
// count and the signer's certificate.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <comune/errore.hpp>

struct x509_st;

namespace piattaforma::authenticode {

using comune::Risultato;

// Trust statuses as WinVerifyTrust returns them.
inline constexpr std::uint32_t FIRMA_VALIDA = 0;
inline constexpr std::uint32_t TRUST_E_NOSIGNATURE = 0x800B0100;
inline constexpr std::uint32_t TRUST_E_BAD_DIGEST = 0x80096010;
inline constexpr std::uint32_t CERT_E_EXPIRED = 0x800B0101;
inline constexpr std::uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr std::uint32_t CERT_E_REVOKED = 0x800B010C;
inline constexpr std::uint32_t CRYPT_E_REVOCATION_OFFLINE = 0x80092013;
// HRESULT_FROM_WIN32: a subject that cannot be opened gives the open's Win32 error in this form
// (a folder 0x80070150, a FIFO or another file that is not a regular one 0x80070057).
inline constexpr std::uint32_t HRESULT_DI_WIN32 = 0x80070000;

// A certificate; copies share it.
class Certificato {
public:
    explicit Certificato(std::shared_ptr<x509_st> x) : x_(std::move(x)) {}
    x509_st* get() const { return x_.get(); }

private:
    std::shared_ptr<x509_st> x_;
};

// What the trust provider says while its state is open.
struct EsitoFiducia {
    std::uint32_t stato = TRUST_E_NOSIGNATURE;
    std::uint32_t firmatari = 0;                 // the provider's signer count
    std::optional<Certificato> certificato;      // signer 0's own certificate
};

// The trusted root certificates (PEM): <layer folder>/fiducia/autorita.pem.
std::filesystem::path archivio_fiducia();
// The revocation lists beside them (PEM or DER, any number per file): <layer folder>/fiducia/revoche/,
// read at each check. Every certificate of the signer's chain but the root must be covered by a
// current list of its issuer: one listed is CERT_E_REVOKED, one without such a list
// CRYPT_E_REVOCATION_OFFLINE, as a whole-chain check gives offline.
std::filesystem::path cartella_revoche();

// WinVerifyTrust(WINTRUST_ACTION_GENERIC_VERIFY_V2) with its state opened and closed in one call.
EsitoFiducia verifica_fiducia(const std::filesystem::path& file);

// CryptQueryObject + CMSG_SIGNER_COUNT_PARAM: the signers of the embedded PKCS #7 message, nested
// signatures included. An error when the file holds no such message.
Risultato<std::uint32_t> conta_firmatari(const std::filesystem::path& file);

// CertGetNameStringW's name types and the parameter each takes.
inline constexpr std::uint32_t CERT_NAME_RDN_TYPE = 2;
inline constexpr std::uint32_t CERT_NAME_ATTR_TYPE = 3;
inline constexpr std::uint32_t CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr std::uint32_t CERT_X500_NAME_STR = 3;
// Nothing, an attribute's object identifier ("2.5.4.3"), or a string type (CERT_X500_NAME_STR).
using ParametroNome = std::variant<std::monostate, std::string, std::uint32_t>;

// CertGetNameStringW: the name as UTF-16 units without the terminating zero; empty when there is none.
std::u16string nome_certificato(const Certificato& c, std::uint32_t tipo, const ParametroNome& parametro);

}  // namespace piattaforma::authenticode
