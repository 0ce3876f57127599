/*
 * Tests a registry emulation that keeps each root's keys as folders under the directory named by
 * TOLVA_REGISTRO, with a key's values in its valori.json. Each test gets a fresh folder, creates
 * or opens keys with an access mask, writes typed values and reads them back. Failures come back
 * as numeric codes: 2 for a missing key or value, 5 for a refused operation. Later tests fork
 * processes to check concurrent writers and access under another user.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <piattaforma/registro_win.hpp>

#include "cartella_prova.hpp"

namespace reg = piattaforma::registro;
using reg::Chiave;
using reg::Radice;

class RegistroWin : public ::testing::Test {
protected:
    // Every Chiave call made during the test resolves under this test's own folder, so keys never
    // carry over from one test to the next.
    void SetUp() override { setenv("TOLVA_REGISTRO", dir.percorso().c_str(), 1); }
    CartellaProva dir;
};

TEST_F(RegistroWin, ChiaviSenzaDistinzioneDiMaiuscoleEValoriTipizzati) {
    auto scrittura = Chiave::crea(Radice::HKLM, "SOFTWARE\\Tolva Darevuv", reg::KEY_SET_VALUE | reg::KEY_QUERY_VALUE);
    ASSERT_TRUE(scrittura) << scrittura.error().testo();
    ASSERT_TRUE(scrittura->scrivi("Token", reg::Valore::sz("abc")));
    ASSERT_TRUE(scrittura->scrivi("Numero", reg::Valore::dword(7)));
    ASSERT_TRUE(scrittura->scrivi("BE", {reg::Tipo::DwordBigEndian, std::uint32_t{9}}));
    ASSERT_TRUE(scrittura->scrivi("Righe", {reg::Tipo::MultiSz, std::vector<std::string>{"a", "b"}}));

    // Same key through a differently cased path: lookup ignores case.
    auto lettura = Chiave::apri(Radice::HKLM, "software\\TOLVA DAREVUV", reg::KEY_QUERY_VALUE);
    ASSERT_TRUE(lettura);
    EXPECT_EQ(*lettura->leggi_testo("token"), "abc");
    EXPECT_EQ(*lettura->leggi_dword("NUMERO"), 7u);
    // A big-endian DWORD is read back by leggi_dword as the same number, 9.
    EXPECT_EQ(*lettura->leggi_dword("BE"), 9u);
    // A MultiSz read as text comes back as its strings joined by a NUL, three bytes for {"a",
    // "b"}, with no trailing terminator.
    EXPECT_EQ(*lettura->leggi_testo("Righe"), std::string("a\0b", 3));

    struct Caso {
        const char* nome;
        bool dword;
        int codice;
    };
    // Reading a text value as a DWORD, or a DWORD as text, gives 1630; a name that is absent gives
    // 2.
    const Caso errori[] = {{"Token", true, 1630}, {"Numero", false, 1630}, {"Manca", false, 2}};
    for (const auto& c : errori) {
        const auto e = c.dword ? lettura->leggi_dword(c.nome).error() : lettura->leggi_testo(c.nome).error();
        EXPECT_EQ(e.codice(), c.codice) << c.nome;
    }
    // A handle opened for reading cannot write.
    EXPECT_EQ(lettura->scrivi("x", reg::Valore::dword(1)).error().codice(), 5);
    EXPECT_EQ(Chiave::apri(Radice::HKLM, "SOFTWARE\\Altro", reg::KEY_QUERY_VALUE).error().codice(), 2);
    // HKCU is a separate root, so the path created under HKLM is not found there.
    EXPECT_EQ(Chiave::apri(Radice::HKCU, "SOFTWARE\\Tolva Darevuv", reg::KEY_QUERY_VALUE).error().codice(), 2);
}

TEST_F(RegistroWin, CancellazioneDiValoriEChiavi) {
    auto k = Chiave::crea(Radice::HKLM, "SOFTWARE\\Tolva Darevuv\\Arruolamento", reg::KEY_ALL_ACCESS);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->scrivi("Token", reg::Valore::sz("t")));
    // Deletion matches value names without regard to case; the second attempt finds nothing and
    // gets 2.
    EXPECT_TRUE(k->cancella_valore("TOKEN"));
    EXPECT_EQ(k->cancella_valore("Token").error().codice(), 2);

    // A key with subkeys is never deleted.
    EXPECT_EQ(reg::cancella_chiave(Radice::HKLM, "SOFTWARE\\Tolva Darevuv", reg::KEY_WOW64_64KEY).error().codice(), 5);
    auto padre = Chiave::apri(Radice::HKLM, "SOFTWARE\\Tolva Darevuv", reg::KEY_ENUMERATE_SUB_KEYS);
    // Subkey names are listed as they were created, not as they were later spelled.
    EXPECT_EQ(*padre->sottochiavi(), std::vector<std::string>{"Arruolamento"});
    EXPECT_TRUE(reg::cancella_chiave(Radice::HKLM, "SOFTWARE\\Tolva Darevuv\\arruolamento", reg::KEY_WOW64_64KEY));
    EXPECT_TRUE(reg::cancella_chiave(Radice::HKLM, "SOFTWARE\\Tolva Darevuv", reg::KEY_WOW64_64KEY));
    EXPECT_EQ(reg::cancella_chiave(Radice::HKLM, "SOFTWARE\\Tolva Darevuv", reg::KEY_WOW64_64KEY).error().codice(), 2);
}

TEST_F(RegistroWin, UnValoreNumericoTroppoGrandeNonELetto) {
    auto k = Chiave::crea(Radice::HKLM, "K", reg::KEY_ALL_ACCESS);
    ASSERT_TRUE(k);
    // Writing the file directly gets past scrivi: 4294967296 is 2^32, one more than any DWORD can
    // hold.
    std::ofstream(dir / "HKLM/K/valori.json") << R"({"N": {"tipo": "REG_DWORD", "valore": 4294967296}})";
    EXPECT_FALSE(k->leggi_dword("N"));
}

// Two processes writing values of one key at once: every value arrives and a reader never finds
// the key unreadable.
TEST_F(RegistroWin, DueProcessiScrivonoLaStessaChiaveSenzaPerdereNiente) {
    constexpr int VALORI = 150;
    ASSERT_TRUE(Chiave::crea(Radice::HKLM, "SOFTWARE\\Condivisa", reg::KEY_ALL_ACCESS));
    std::vector<pid_t> figli;
    for (int p = 0; p < 2; ++p) {
        // The key exists before the fork, so both children only open it.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int falliti = 0;
            auto k = Chiave::apri(Radice::HKLM, "SOFTWARE\\Condivisa", reg::KEY_ALL_ACCESS);
            // If opening failed, the loop does not run and the child exits with 1.
            for (int i = 0; i < VALORI && k; ++i)
                if (!k->scrivi("v" + std::to_string(p) + "-" + std::to_string(i), reg::Valore::dword(i))) ++falliti;
            ::_exit(k && falliti == 0 ? 0 : 1);
        }
        figli.push_back(pid);
    }
    int illeggibili = 0;
    // The parent keeps reading until no child is running: waitpid with WNOHANG returns 0 while a
    // child still runs.
    for (bool vivi = true; vivi;) {
        auto k = Chiave::apri(Radice::HKLM, "SOFTWARE\\Condivisa", reg::KEY_QUERY_VALUE);
        if (!k || !k->nomi_valori()) ++illeggibili;
        vivi = false;
        for (auto pid : figli) vivi = vivi || ::waitpid(pid, nullptr, WNOHANG) == 0;
    }
    // Reaps any child the polling loop above did not already collect.
    for (auto pid : figli) {
        int stato = 0;
        ::waitpid(pid, &stato, 0);
    }
    EXPECT_EQ(illeggibili, 0);
    auto k = Chiave::apri(Radice::HKLM, "SOFTWARE\\Condivisa", reg::KEY_QUERY_VALUE);
    ASSERT_TRUE(k);
    // Names are distinct per child and index, v0-0 through v1-149, so 300 values are expected.
    EXPECT_EQ(k->nomi_valori()->size(), 2u * VALORI);
}

TEST_F(RegistroWin, UnTemporaneoRimastoNonBloccaLaCancellazione) {
    auto k = Chiave::crea(Radice::HKLM, "SOFTWARE\\Via", reg::KEY_ALL_ACCESS);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->scrivi("Token", reg::Valore::sz("t")));
    // What a writer killed between its write and its rename leaves behind.
    std::ofstream(dir / "HKLM/SOFTWARE/Via/valori.json.nuovo") << "{";
    auto via = reg::cancella_chiave(Radice::HKLM, "SOFTWARE\\Via", reg::KEY_WOW64_64KEY);
    EXPECT_TRUE(via) << via.error().testo();
    EXPECT_EQ(Chiave::apri(Radice::HKLM, "SOFTWARE\\Via", reg::KEY_QUERY_VALUE).error().codice(), 2);
    auto padre = Chiave::apri(Radice::HKLM, "SOFTWARE", reg::KEY_ENUMERATE_SUB_KEYS);
    // The leftover went with the key, leaving SOFTWARE with no subkeys.
    EXPECT_TRUE(padre->sottochiavi()->empty());
}

// A key that everyone reads and only its owner writes: a user without write rights is refused when
// the key is opened for writing (as with KEY_WRITE on Windows), not at the first write; reading stays open.
TEST_F(RegistroWin, UnaChiaveApertaPerScrivereSenzaIlDirittoEFermataAllApertura) {
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per avviare il figlio come un altro utente";
    // The folder is opened up to 0755 so that user 65534 can reach the keys inside it.
    ASSERT_EQ(::chmod(dir.percorso().c_str(), 0755), 0);
    auto k = Chiave::crea(Radice::HKLM, "SOFTWARE\\Tolva Darevuv", reg::KEY_ALL_ACCESS);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->scrivi("Token", reg::Valore::sz("abc")));
    struct Caso {
        bool crea;
        std::uint32_t accesso;
        int codice;  // 0: opened
    };
    const Caso casi[] = {
        {false, reg::KEY_READ, 0},          {false, reg::KEY_QUERY_VALUE, 0}, {false, reg::KEY_WRITE, 5},
        {false, reg::KEY_SET_VALUE, 5},     {false, reg::KEY_ALL_ACCESS, 5},  {true, reg::KEY_SET_VALUE, 5},
        {true, reg::KEY_CREATE_SUB_KEY, 5},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(testing::Message() << "crea " << c.crea << " accesso " << std::hex << c.accesso);
        const pid_t figlio = ::fork();
        ASSERT_GE(figlio, 0);
        if (figlio == 0) {
            // The group is set before the user; once the user is no longer root, setgid would be
            // refused.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            const auto r = c.crea ? Chiave::crea(Radice::HKLM, "SOFTWARE\\Tolva Darevuv", c.accesso)
                                  : Chiave::apri(Radice::HKLM, "SOFTWARE\\Tolva Darevuv", c.accesso);
            // Success means the token read back as "abc", or the mask had no query right to read
            // it with.
            if (r) ::_exit(r->leggi_testo("Token").value_or("") == "abc" || !(c.accesso & reg::KEY_QUERY_VALUE) ? 0 : 101);
            ::_exit(r.error().codice().value_or(102));
        }
        int stato = 0;
        ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
        ASSERT_TRUE(WIFEXITED(stato));
        EXPECT_EQ(WEXITSTATUS(stato), c.codice);
    }
}
