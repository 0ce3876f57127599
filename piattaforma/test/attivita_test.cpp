// schtasks.exe's stand-in and the layer's task runner.
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <piattaforma/attivita.hpp>

#include "pacchetti_prova.hpp"

namespace {

namespace fs = std::filesystem;
namespace att = piattaforma::attivita;

std::string utf16(std::string_view ascii) {
    std::string out("\xFF\xFE", 2);
    for (const char c : ascii) out += c, out += '\0';
    return out;
}

std::string definizione(const fs::path& comando, const std::string& inizio, const std::string& argomenti) {
    return utf16(fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.3\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
        "<Triggers><TimeTrigger><StartBoundary>{}</StartBoundary><Repetition><Interval>PT1M</Interval><Duration>PT30M</Duration>"
        "</Repetition></TimeTrigger></Triggers><Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy></Settings>"
        "<Actions Context=\"Autore\"><Exec><Command>{}</Command><Arguments>{}</Arguments></Exec></Actions>\n</Task>\n",
        inizio, comando.string(), argomenti));
}

std::string locale(std::chrono::system_clock::time_point t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

class Attivita : public ::testing::Test {
protected:
    prova::RadiceProva radice;
    fs::path xml = radice.percorso() / "compito.xml";
    std::uint32_t schtasks(std::vector<std::string> a) {
        return prova::esegui(radice.system32() / "schtasks.exe", std::move(a), radice.percorso() / "schtasks.out");
    }
};

TEST_F(Attivita, CreaSostituisceETogli) {
    prova::scrivi(xml, definizione("/bin/true", "2024-03-07T09:05:00", ""));
    EXPECT_EQ(schtasks({"/create", "/tn", "TolvaDarevuvSorveglianza", "/xml", xml.string(), "/f"}), 0u);
    EXPECT_TRUE(att::esiste("TolvaDarevuvSorveglianza"));
    EXPECT_EQ(schtasks({"/create", "/tn", "TolvaDarevuvSorveglianza", "/xml", xml.string()}), 1u) << "exists, and no /f";
    EXPECT_EQ(schtasks({"/create", "/tn", "TolvaDarevuvSorveglianza", "/xml", xml.string(), "/f"}), 0u);
    EXPECT_EQ(schtasks({"/delete", "/tn", "TolvaDarevuvSorveglianza", "/f"}), 0u);
    EXPECT_FALSE(att::esiste("TolvaDarevuvSorveglianza"));
    EXPECT_EQ(schtasks({"/delete", "/tn", "TolvaDarevuvSorveglianza", "/f"}), 1u);
}

TEST_F(Attivita, DefinizioniERigheRifiutate) {
    const auto rifiutata = [&](const std::string& byte) {
        prova::scrivi(xml, byte);
        return schtasks({"/create", "/tn", "X", "/xml", xml.string(), "/f"}) == 1u && !att::esiste("X");
    };
    const std::string buona = definizione("/bin/true", "2024-03-07T09:05:00", "");
    EXPECT_TRUE(rifiutata(buona.substr(2))) << "no byte-order mark";
    EXPECT_TRUE(rifiutata(std::string(buona.begin() + 2, buona.end()).insert(0, "\xFE\xFF")));
    EXPECT_TRUE(rifiutata(definizione("", "2024-03-07T09:05:00", ""))) << "no command";
    EXPECT_TRUE(rifiutata(definizione("/bin/true", "domani", ""))) << "no start boundary";
    prova::scrivi(xml, buona);
    EXPECT_EQ(schtasks({"/create", "/tn", "../fuori", "/xml", xml.string(), "/f"}), 1u);
    EXPECT_EQ(schtasks({"/create", "/tn", "X"}), 1u);
    EXPECT_EQ(schtasks({"/elimina"}), 1u);
}

TEST_F(Attivita, IlCorridoreAvviaUnaVoltaPerMinutoDentroLaDurata) {
    const fs::path segno = radice.percorso() / "giri.txt";
    const fs::path script = radice.percorso() / "azione.sh";
    prova::scrivi(script, fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\n", segno.string()));
    fs::permissions(script, fs::perms::owner_all);
    const auto inizio = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::minutes(5);
    ASSERT_TRUE(att::crea("T", definizione(script, locale(inizio), "\"--sorveglia-aggiornamento\""), true));

    // The started script writes its line when it gets to run: a deadline, not a count of tries.
    const auto attendi_righe = [&](std::size_t n) {
        std::string testo;
        for (const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
            testo = prova::leggi(segno);
            if (static_cast<std::size_t>(std::count(testo.begin(), testo.end(), '\n')) >= n || std::chrono::steady_clock::now() >= fine) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return testo;
    };
    EXPECT_TRUE(att::esegui_dovute(inizio - std::chrono::seconds(1)).empty()) << "before the start boundary";
    EXPECT_EQ(att::esegui_dovute(inizio + std::chrono::seconds(10)), std::vector<std::string>{"T"});
    EXPECT_EQ(attendi_righe(1), "--sorveglia-aggiornamento\n");
    EXPECT_TRUE(att::esegui_dovute(inizio + std::chrono::seconds(50)).empty()) << "same minute";
    // The next minute starts it again once the first run has ended (a run still going is skipped).
    std::vector<std::string> avviate;
    for (int i = 0; i < 3000 && avviate.empty(); ++i) {
        avviate = att::esegui_dovute(inizio + std::chrono::seconds(70));
        if (avviate.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(avviate, std::vector<std::string>{"T"});
    EXPECT_EQ(attendi_righe(2), "--sorveglia-aggiornamento\n--sorveglia-aggiornamento\n");
    EXPECT_TRUE(att::esegui_dovute(inizio + std::chrono::minutes(30)).empty()) << "past its duration";
}

}  // namespace
