#pragma once
// Binding each side's DTLS fingerprint to the session with a signature, and the six-digit
// security code both sides derive from the two fingerprints.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>

#include <cloud_link/chiave.hpp>
#include <cloud_link/cripto.hpp>

namespace cloud_link::legame {

enum class Ruolo { Agent, Viewer };

enum class CodiceLegame { FingerprintAssente, HashNonSha256, FingerprintMalformato, FirmaNonDecodificabile, FirmaNonValida };

struct ErroreLegame {
    CodiceLegame codice;
    std::string hash;  // only for hash_non_sha256
};
std::string_view nome_codice(CodiceLegame c);
// The code, and for hash_non_sha256 the hash name in parentheses.
std::string testo_errore(const ErroreLegame& e);

// 32 upper-case hexadecimal pairs joined by ":" (95 characters).
bool fingerprint_canonico(std::string_view testo);
// "tolva-dtls-v1", the sid, the role, the fingerprint; no separators. Checks nothing.
std::vector<cripto::Byte> messaggio_legame(std::string_view sid, Ruolo ruolo, std::string_view fingerprint);
// The PC's binding, as standard base64 of the 64-byte signature; the signer's error unchanged.
comune::Risultato<std::string> firma_legame(Firmatario& firmatario, std::string_view sid, std::string_view fingerprint);
std::expected<void, ErroreLegame> verifica_legame(const cripto::ChiavePubblica& ckey, std::string_view sid,
                                                  std::string_view fingerprint, std::string_view firma);
// The first fingerprint attribute of the SDP, in canonical form.
std::expected<std::string, ErroreLegame> fingerprint_da_sdp(std::string_view sdp);
// Six digits with leading zeros; the order of the arguments does not matter.
std::string codice_di_sicurezza(std::string_view a, std::string_view b);

}  // namespace cloud_link::legame
