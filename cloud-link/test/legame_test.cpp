/*
 * Tests the session binding helpers. They check that a SHA-256 fingerprint is canonical (32
 * uppercase hex pairs joined by colons) and pull it from the first fingerprint attribute of an
 * SDP. They sign and verify binding messages by sid and role, and derive a six-digit security code
 * from two fingerprints. fingerprint() builds repeatable inputs, and codice_da_openssl recomputes
 * the code with the openssl command line as an independent reference.
 */
#include <cloud_link/legame.hpp>

#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace cloud_link::legame {
namespace {

// Each byte is (seme*37 + i*11) & 0xFF as two uppercase hex digits, with 31 colons between them,
// 95 characters in all. For example, seme 1 starts "25:30:3B" (37, 48, 59).
std::string fingerprint(int seme) {
    std::string f;
    for (int i = 0; i < 32; ++i) f += fmt::format("{}{:02X}", i ? ":" : "", (seme * 37 + i * 11) & 0xFF);
    return f;
}

TEST(Fingerprint, FormaCanonica) {
    const std::string buono = fingerprint(1);
    std::string minuscolo = buono;
    for (char& c : minuscolo) c = static_cast<char>(std::tolower(c));
    // With seme 1 the start "25:30:" becomes "2553::". The length and the colon count stay the
    // same, so only the group check can reject it.
    std::string gruppi_storti = buono;  // still 95 characters and 31 colons
    gruppi_storti[2] = gruppi_storti[1];
    gruppi_storti[4] = ':';
    EXPECT_TRUE(fingerprint_canonico(buono));
    EXPECT_FALSE(fingerprint_canonico(minuscolo));
    EXPECT_FALSE(fingerprint_canonico(gruppi_storti));
    // A trailing colon and the empty string are both refused.
    EXPECT_FALSE(fingerprint_canonico(buono + ":"));
    EXPECT_FALSE(fingerprint_canonico(""));
}

// Line ends may be LF or CR runs, and the hash name is matched without regard to case. Lowercase
// hex comes back uppercase. Only the first fingerprint attribute counts, so an earlier sha-1 line
// is an error that names the hash. In that error the hash name is cut to 16 characters and a
// control byte shows as '?'. A line that starts with a space is not an attribute.
TEST(Fingerprint, DalPrimoAttributoDellSdp) {
    const std::string fp = fingerprint(2);
    std::string minuscolo = fp;
    for (char& c : minuscolo) c = static_cast<char>(std::tolower(c));
    struct Caso {
        std::string sdp;
        std::string atteso;
    } casi[] = {
        {"v=0\na=fingerprint:sha-256 " + fp + "\n", fp},
        {"v=0\r\na=fingerprint:SHA-256 " + minuscolo + "\r\r\n", fp},
        {"v=0\na=fingerprint:sha-1 AA:BB\na=fingerprint:sha-256 " + fp, "errore: hash_non_sha256 (sha-1)"},
        {"a=fingerprint:sha-2\x01" "56789012345678901 " + fp, "errore: hash_non_sha256 (sha-2?5678901234)"},
        {"a=fingerprint:sha-256", "errore: fingerprint_malformato"},
        {"a=fingerprint:sha-256 " + fp + ":", "errore: fingerprint_malformato"},
        {"v=0\n a=fingerprint:sha-256 " + fp, "errore: fingerprint_assente"},
        {"v=0\ns=-\n", "errore: fingerprint_assente"},
    };
    for (const auto& c : casi) {
        auto r = fingerprint_da_sdp(c.sdp);
        EXPECT_EQ(r ? *r : "errore: " + testo_errore(r.error()), c.atteso) << c.sdp;
    }
}

// The signature text is 88 characters, which is base64 of a 64-byte value: 4 * ceil(64/3) = 88.
// The message length is 13 + 2 + 5 + 95, where 2 is the sid "s1" and 95 is the fingerprint.
TEST(Legame, FirmaDellOffertaEVerificaDellaRisposta) {
    auto agente = *chiave::identita_effimera();
    auto viewer = *chiave::identita_effimera();
    chiave::FirmatarioEffimero firmatario_agente(agente);
    const std::string fp_agente = fingerprint(3), fp_viewer = fingerprint(4);

    // The PC's binding, as the viewer checks it: role agent, the sid, the offer's fingerprint.
    auto firma = firma_legame(firmatario_agente, "s1", fp_agente);
    ASSERT_TRUE(firma);
    EXPECT_EQ(firma->size(), 88u);
    const auto byte = *cripto::da_base64(*firma);
    EXPECT_TRUE(agente->pubblica().verifica(messaggio_legame("s1", Ruolo::Agent, fp_agente), byte));
    EXPECT_EQ(messaggio_legame("s1", Ruolo::Agent, fp_agente).size(), 13u + 2u + 5u + 95u);

    // The viewer's binding on the answer, checked with the permit's ckey.
    auto firma_viewer = cripto::base64(viewer->firma(messaggio_legame("s1", Ruolo::Viewer, fp_viewer)));
    EXPECT_TRUE(verifica_legame(viewer->pubblica(), "s1", fp_viewer, firma_viewer));
    auto codice = [&](std::string_view sid, std::string_view firma_testo) {
        auto r = verifica_legame(viewer->pubblica(), sid, fp_viewer, firma_testo);
        return r ? std::string("ok") : testo_errore(r.error());
    };
    // Refusals: a signature made under the Agent role, and one checked against sid "s2", are both
    // invalid. Base64 cut to 86 characters, 64 zero bytes, and 63 bytes are all reported as
    // undecodable rather than invalid.
    const auto come_agente = cripto::base64(viewer->firma(messaggio_legame("s1", Ruolo::Agent, fp_viewer)));
    EXPECT_EQ(codice("s1", come_agente), "firma_non_valida");
    EXPECT_EQ(codice("s2", firma_viewer), "firma_non_valida");
    EXPECT_EQ(codice("s1", firma_viewer.substr(0, 86)), "firma_non_decodificabile");
    EXPECT_EQ(codice("s1", cripto::base64(std::vector<cripto::Byte>(64, 0))), "firma_non_decodificabile");
    EXPECT_EQ(codice("s1", cripto::base64(std::vector<cripto::Byte>(63, 1))), "firma_non_decodificabile");
}

// The same derivation through the openssl command line, a second implementation to agree with.
std::string codice_da_openssl(const std::string& a, const std::string& b) {
    // The smaller fingerprint goes first, so swapping the arguments gives the same ikm. openssl
    // prints the 4 derived bytes as hex with colons. These are stripped, read as a 32-bit number
    // and taken mod 1,000,000, zero-padded to six digits. For example, 0x0001E240 = 123456 gives
    // "123456", and 1,000,042 gives "000042".
    const std::string ikm = std::min(a, b) + "|" + std::max(a, b);
    const std::string comando = fmt::format(
        "openssl kdf -keylen 4 -kdfopt digest:SHA256 -kdfopt key:'{}' -kdfopt info:tolva-sas-v1 HKDF 2>&1", ikm);
    FILE* f = popen(comando.c_str(), "r");
    char buf[128] = {};
    const std::size_t n = fread(buf, 1, sizeof buf - 1, f);
    pclose(f);
    std::string esa(buf, n);
    std::erase_if(esa, [](char c) { return c == ':' || c == '\n'; });
    const std::uint32_t v = static_cast<std::uint32_t>(std::stoul(esa, nullptr, 16));
    return fmt::format("{:06}", v % 1'000'000);
}

// All 40 pairs are checked for length and symmetry, but only the first 5 run openssl, because each
// one starts a process. At least one of the 40 codes must start with '0', to show the padding
// survives.
TEST(CodiceDiSicurezza, IndipendenteDallOrdineEUgualeAOpensslKdf) {
    bool zero_in_testa = false;
    for (int i = 0; i < 40; ++i) {
        const std::string a = fingerprint(i), b = fingerprint(i + 100);
        const std::string codice = codice_di_sicurezza(a, b);
        EXPECT_EQ(codice.size(), 6u);
        EXPECT_EQ(codice, codice_di_sicurezza(b, a));
        if (i < 5) {
            EXPECT_EQ(codice, codice_da_openssl(a, b)) << a << " " << b;
        }
        zero_in_testa = zero_in_testa || codice[0] == '0';
    }
    EXPECT_TRUE(zero_in_testa);  // leading zeros stay
}

}  // namespace
}  // namespace cloud_link::legame
