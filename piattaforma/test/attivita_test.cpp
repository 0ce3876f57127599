// schtasks.exe's stand-in and the layer's task runner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Builds UTF-16 little-endian bytes from ASCII: the FF FE byte-order mark, then each char followed
// by a zero byte, so "ab" becomes FF FE 61 00 62 00. Only ASCII input comes out as valid UTF-16
// this way.
std::string utf16(std::string_view ascii) {
    std::string out("\xFF\xFE", 2);
    for (const char c : ascii) out += c, out += '\0';
    return out;
}

// Fills a task definition with a start boundary, a command and its arguments. The time trigger
// repeats every minute (PT1M) for thirty minutes (PT30M), and IgnoreNew is the overlap policy. The
// text is encoded with utf16 so the declared UTF-16 encoding matches the bytes.
std::string definizione(const fs::path& comando, const std::string& inizio, const std::string& argomenti) {
    return utf16(fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.3\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
        "<Triggers><TimeTrigger><StartBoundary>{}</StartBoundary><Repetition><Interval>PT1M</Interval><Duration>PT30M</Duration>"
        "</Repetition></TimeTrigger></Triggers><Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy></Settings>"
        "<Actions Context=\"Autore\"><Exec><Command>{}</Command><Arguments>{}</Arguments></Exec></Actions>\n</Task>\n",
        inizio, comando.string(), argomenti));
}

// Formats t as local time with no zone and no fraction, e.g. 2024-03-07T09:05:00. The tests write
// this as StartBoundary, so they rely on the runner reading a boundary without a zone as local
// time.
std::string locale(std::chrono::system_clock::time_point t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&s, &tm);
    // 19 characters plus the terminator fit in 32 bytes.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// Each test gets a fresh RadiceProva and a definition path under it. schtasks runs the
// schtasks.exe under the root's system32, captures its output in schtasks.out and returns its exit
// code.
class Attivita : public ::testing::Test {
protected:
    prova::RadiceProva radice;
    // Declared after radice because members are initialised in declaration order; above it, this
    // would read a root not yet built.
    fs::path xml = radice.percorso() / "compito.xml";
    std::uint32_t schtasks(std::vector<std::string> a) {
        return prova::esegui(radice.system32() / "schtasks.exe", std::move(a), radice.percorso() / "schtasks.out");
    }
};

// /create with /f replaces an existing task, while without /f it exits 1. A /delete of a name
// already removed also exits 1.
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
    // A definition counts as refused only if /create exits 1 and no task X is left, so a create
    // that reports failure but still stores the task fails the check.
    const auto rifiutata = [&](const std::string& byte) {
        prova::scrivi(xml, byte);
        return schtasks({"/create", "/tn", "X", "/xml", xml.string(), "/f"}) == 1u && !att::esiste("X");
    };
    const std::string buona = definizione("/bin/true", "2024-03-07T09:05:00", "");
    EXPECT_TRUE(rifiutata(buona.substr(2))) << "no byte-order mark";
    // Puts the big-endian mark FE FF in front of little-endian content, which must also be
    // refused.
    EXPECT_TRUE(rifiutata(std::string(buona.begin() + 2, buona.end()).insert(0, "\xFE\xFF")));
    EXPECT_TRUE(rifiutata(definizione("", "2024-03-07T09:05:00", ""))) << "no command";
    EXPECT_TRUE(rifiutata(definizione("/bin/true", "domani", ""))) << "no start boundary";
    prova::scrivi(xml, buona);
    // A name with a parent-directory step is refused. So are /create without /xml and an unknown
    // verb.
    EXPECT_EQ(schtasks({"/create", "/tn", "../fuori", "/xml", xml.string(), "/f"}), 1u);
    EXPECT_EQ(schtasks({"/create", "/tn", "X"}), 1u);
    EXPECT_EQ(schtasks({"/elimina"}), 1u);
}

TEST_F(Attivita, IlCorridoreAvviaUnaVoltaPerMinutoDentroLaDurata) {
    const fs::path segno = radice.percorso() / "giri.txt";
    const fs::path script = radice.percorso() / "azione.sh";
    prova::scrivi(script, fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\n", segno.string()));
    fs::permissions(script, fs::perms::owner_all);
    // Flooring to whole seconds makes the boundary that locale writes, which has no fraction,
    // equal inizio exactly, so the offsets below land where intended.
    const auto inizio = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::minutes(5);
    // Created through att::crea with replace set, without schtasks. The quotes in Arguments are
    // stripped: the script's first argument arrives as --sorveglia-aggiornamento, as the line read
    // at 103 shows.
    ASSERT_TRUE(att::crea("T", definizione(script, locale(inizio), "\"--sorveglia-aggiornamento\""), true));

    // The started script writes its line when it gets to run: a deadline, not a count of tries.
    const auto attendi_righe = [&](std::size_t n) {
        std::string testo;
        // Polls every 10 ms until n lines are present or 60 s pass, and returns the last text read
        // so a failing EXPECT prints it.
        for (const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
            testo = prova::leggi(segno);
            if (static_cast<std::size_t>(std::count(testo.begin(), testo.end(), '\n')) >= n || std::chrono::steady_clock::now() >= fine) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return testo;
    };
    // esegui_dovute judges at the moment it is given and returns the names of the tasks it
    // started. One second before the boundary nothing is due; ten seconds after it, T's first
    // minute is due.
    EXPECT_TRUE(att::esegui_dovute(inizio - std::chrono::seconds(1)).empty()) << "before the start boundary";
    EXPECT_EQ(att::esegui_dovute(inizio + std::chrono::seconds(10)), std::vector<std::string>{"T"});
    EXPECT_EQ(attendi_righe(1), "--sorveglia-aggiornamento\n");
    // 50 s is still inside the first one-minute interval (0–60 s), which has already run.
    EXPECT_TRUE(att::esegui_dovute(inizio + std::chrono::seconds(50)).empty()) << "same minute";
    // The next minute starts it again once the first run has ended (a run still going is skipped).
    std::vector<std::string> avviate;
    // Retries the same moment, 70 s (the second interval), for up to 3000 × 10 ms = 30 s. A first
    // run still going makes the call return empty rather than queue the start.
    for (int i = 0; i < 3000 && avviate.empty(); ++i) {
        avviate = att::esegui_dovute(inizio + std::chrono::seconds(70));
        if (avviate.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(avviate, std::vector<std::string>{"T"});
    EXPECT_EQ(attendi_righe(2), "--sorveglia-aggiornamento\n--sorveglia-aggiornamento\n");
    // At exactly inizio + 30 min nothing starts, so the end of the duration is excluded.
    EXPECT_TRUE(att::esegui_dovute(inizio + std::chrono::minutes(30)).empty()) << "past its duration";
}

// /create /xml reads only a definition: a folder, a FIFO or a huge file is refused at once.
TEST_F(Attivita, UnaDefinizioneCheNonEUnFilePiccoloERifiutata) {
    const fs::path fifo = radice.percorso() / "fifo.xml";
    // A FIFO with no writer, which a plain open for reading would block on.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path cartella = radice.percorso() / "cartella.xml";
    fs::create_directory(cartella);
    const fs::path enorme = radice.percorso() / "enorme.xml";
    {
        const int fd = ::open(enorme.c_str(), O_WRONLY | O_CREAT, 0600);
        // A sparse 1 GiB file made with ftruncate and no data written, larger than the
        // 1048576-byte limit named in the expected reason.
        ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
        ::close(fd);
    }
    for (const auto& [file, motivo] : {std::pair{fifo, "non è un file regolare"}, std::pair{cartella, "cartella"},
                                       std::pair{enorme, "è più grande di 1048576 byte"}}) {
        SCOPED_TRACE(file.string());
        // A wait would show as the runner's limit (0xFFFFFFFF).
        EXPECT_EQ(schtasks({"/create", "/tn", "X", "/xml", file.string(), "/f"}), 1u);
        // The error must name the file first and then give the reason, each checked separately.
        const std::string err = prova::leggi(radice.percorso() / "schtasks.out");
        EXPECT_NE(err.find(fmt::format("ERRORE: il file {} non si legge: ", file.string())), std::string::npos) << err;
        EXPECT_NE(err.find(motivo), std::string::npos) << err;
        EXPECT_FALSE(att::esiste("X"));
    }
}

// A run record that cannot be written: the task does not start, and the runner says why, at
// every call; once the record can be written again the task runs once in its round.
TEST_F(Attivita, SenzaIlRecordDellEsecuzioneLAttivitaNonParte) {
    const fs::path segno = radice.percorso() / "giri.txt";
    const fs::path script = radice.percorso() / "azione.sh";
    // The script appends a line on each run, so whether the segno file exists shows whether the
    // action ever ran.
    prova::scrivi(script, fmt::format("#!/bin/sh\necho giro >> '{}'\n", segno.string()));
    fs::permissions(script, fs::perms::owner_all);
    // One minute back, so a runner called now finds the task inside its current round.
    const auto inizio = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::minutes(1);
    prova::scrivi(xml, definizione(script, locale(inizio), ""));
    ASSERT_EQ(schtasks({"/create", "/tn", "T1", "/xml", xml.string(), "/f"}), 0u);

    // No file may grow past 0 bytes for the runner: the record's temporary cannot be written
    // (SIGXFSZ ignored, so the write fails with EFBIG instead of killing it). Its output and exit
    // code go through a pipe, which the limit does not touch.
    const auto esegui_senza_spazio = [&] {
        // "$0" is the schtasks path passed as the next argument. The runner's stderr is merged
        // into the pipe, and its exit code is echoed as "uscita N", because the shell's own status
        // is the one cat returns.
        return prova::esegui("/bin/sh",
                             {"-c", "trap '' XFSZ; (ulimit -f 0; \"$0\" /esegui-dovute; echo \"uscita $?\") 2>&1 | cat",
                              (radice.system32() / "schtasks.exe").string()},
                             radice.percorso() / "dovute.out");
    };
    // Run twice to show the refusal repeats on every call, instead of the round being counted as
    // done.
    for (int volta = 0; volta < 2; ++volta) {
        SCOPED_TRACE(volta);
        // This 0 is cat's status through the pipe; the runner's own code is the "uscita 1" checked
        // below.
        EXPECT_EQ(esegui_senza_spazio(), 0u);
        const std::string testo = prova::leggi(radice.percorso() / "dovute.out");
        fs::remove(radice.percorso() / "dovute.out");
        EXPECT_NE(testo.find("uscita 1"), std::string::npos) << testo;
        EXPECT_EQ(testo.find("avviata: T1"), std::string::npos) << testo;
        EXPECT_NE(testo.find("ERRORE: l'attivita' T1 non parte: non annoto l'esecuzione: "), std::string::npos) << testo;
    }
    // A failed start leaves no trace: the action never ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(segno));

    const auto avviate = [&](const char* uscita) {
        const fs::path file = radice.percorso() / uscita;
        EXPECT_EQ(prova::esegui(radice.system32() / "schtasks.exe", {"/esegui-dovute"}, file), 0u);
        return prova::leggi(file);
    };
    // With no file-size limit, the first call starts T1 and a second call in the same round starts
    // nothing.
    EXPECT_EQ(avviate("prima.out"), "avviata: T1\n");
    EXPECT_EQ(avviate("seconda.out"), "") << "once per round";
}

// A run record that cannot be read leaves the round unknown: nothing starts, and it is said.
TEST_F(Attivita, UnRecordDellEsecuzioneIlleggibileFermaLAttivita) {
    prova::scrivi(xml, definizione("/bin/true", locale(std::chrono::system_clock::now() - std::chrono::minutes(1)), ""));
    ASSERT_TRUE(att::crea("T1", prova::leggi(xml), true));
    // A folder put where the run record T1.esecuzione is read makes reading it fail.
    fs::create_directory(att::cartella_attivita() / "T1.esecuzione");
    // Errors are collected through the out-pointer instead of being returned, and exactly one is
    // expected.
    std::vector<comune::Errore> errori;
    EXPECT_TRUE(att::esegui_dovute(std::chrono::system_clock::now(), &errori).empty());
    ASSERT_EQ(errori.size(), 1u);
    EXPECT_NE(errori[0].testo().find("l'attivita' T1 non parte: leggo "), std::string::npos) << errori[0].testo();
}

}  // namespace
