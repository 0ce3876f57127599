/*
 * Checks a downloaded package's Authenticode signature through the platform layer and judges its
 * signer. verifica_file asks the trust provider for a status and the signer's certificate, reads
 * two names from that certificate through cn_firmatario, keeps the larger of the provider's and
 * the PKCS#7 signer counts, and builds the one-line text. confronta_firmatario then takes that
 * result and refuses an invalid signature, more than one signer, an empty expected name or a
 * different name.
 */
#include <aggiornamenti_core/authenticode.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <comune/utf8.hpp>

namespace aggiornamenti_core::authenticode {

namespace pa = piattaforma::authenticode;

namespace {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string da_utf16(const std::u16string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600, and the low unit is skipped.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        comune::utf8::accoda(out, c);
    }
    return out;
}

}  // namespace

std::optional<std::string> cn_firmatario(const pa::Certificato& certificato, std::uint32_t tipo, const pa::ParametroNome& parametro) {
    const std::string nome(comune::utf8::taglia_spazi(da_utf16(pa::nome_certificato(certificato, tipo, parametro))));
    if (nome.empty()) return std::nullopt;
    return nome;
}

EsitoAuthenticode verifica_file(const std::filesystem::path& file) {
    EsitoAuthenticode e;
    const pa::EsitoFiducia fiducia = pa::verifica_fiducia(file);
    // With no signer reported the certificate is not read, and firme stays 0 unless the PKCS#7
    // count below raises it.
    if (fiducia.firmatari != 0) {
        e.firme = fiducia.firmatari;
        if (fiducia.certificato) {
            e.cn = cn_firmatario(*fiducia.certificato, pa::CERT_NAME_ATTR_TYPE, std::string("2.5.4.3"));
            e.soggetto = cn_firmatario(*fiducia.certificato, pa::CERT_NAME_RDN_TYPE, pa::CERT_X500_NAME_STR);
            // The simple display name is read only when the subject text came out empty.
            if (!e.soggetto) e.soggetto = cn_firmatario(*fiducia.certificato, pa::CERT_NAME_SIMPLE_DISPLAY_TYPE, std::monostate{});
        }
    }
    const std::string stato = fiducia.stato == 0 ? std::string("WinVerifyTrust: firma valida")
                                                 : fmt::format("WinVerifyTrust: 0x{:08X}", fiducia.stato);
    // The larger count wins, so a second signature seen by either reader makes firme at least 2,
    // which confronta_firmatario refuses.
    if (const auto pkcs7 = pa::conta_firmatari(file)) e.firme = std::max(e.firme, *pkcs7);

    if (e.cn && e.soggetto) e.testo = fmt::format("{}, firmatario \"{}\" (soggetto {})", stato, *e.cn, *e.soggetto);
    else if (e.cn) e.testo = fmt::format("{}, firmatario \"{}\"", stato, *e.cn);
    else if (e.soggetto) e.testo = fmt::format("{}, CN non leggibile (soggetto {})", stato, *e.soggetto);
    else e.testo = fmt::format("{}, firmatario non leggibile", stato);
    // The signer count is added to the text only from two signers on.
    if (e.firme >= 2) e.testo = fmt::format("{}, {} firme", e.testo, e.firme);
    e.valida = fiducia.stato == 0;
    return e;
}

std::optional<std::string> confronta_firmatario(const EsitoAuthenticode& esito, std::string_view atteso) {
    if (!esito.valida) return fmt::format("la firma non e' valida ({})", esito.testo);
    // This check comes before the name check, so a package with several signers is refused even
    // when its signer's name matches.
    if (esito.firme >= 2) return fmt::format("il pacchetto porta {} firmatari: se ne accetta uno solo", esito.firme);
    const std::string_view atteso_pulito = comune::utf8::taglia_spazi(atteso);
    // An expected name made only of spaces trims to empty and is refused rather than compared.
    if (atteso_pulito.empty()) return std::string("nessun firmatario atteso: con questo confronto passerebbe qualunque certificato");
    if (esito.cn) {
        const std::string_view cn = comune::utf8::taglia_spazi(*esito.cn);
        if (!cn.empty()) {
            // Both sides are trimmed and then compared byte for byte, so a difference in letter
            // case is a mismatch.
            if (cn == atteso_pulito) return std::nullopt;
            return fmt::format("la firma e' valida ma il firmatario e' \"{}\", atteso \"{}\"", cn, atteso_pulito);
        }
    }
    return fmt::format("la firma e' valida ma il CN del firmatario non si e' letto (soggetto {}), atteso \"{}\"",
                       esito.soggetto.value_or("sconosciuto"), atteso_pulito);
}

}  // namespace aggiornamenti_core::authenticode
