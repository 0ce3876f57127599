// The layer's callers of its own files, each facing what an admin's mistake or a crash can leave
// at a file's name: a folder, a FIFO, a link loop, a file past the caller's limit. Each answers
// at once with its error; nothing waits, nothing throws, nothing is replaced.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <piattaforma/attivita.hpp>
#include <piattaforma/authenticode.hpp>
#include <piattaforma/chiavi.hpp>
#include <piattaforma/file.hpp>
#include <piattaforma/processo.hpp>
#include <piattaforma/registro_win.hpp>
#include <piattaforma/servizi.hpp>
#include <piattaforma/sistema.hpp>

#include "pacchetti_prova.hpp"

namespace {

namespace fs = std::filesystem;
namespace srv = piattaforma::servizi;
namespace reg = piattaforma::registro;
namespace nc = piattaforma::chiavi;

enum class Ostile { Cartella, Fifo, Anello, Enorme };

struct Stato {
    Ostile tipo;
    const char* nome;
    const char* testo;  // what the reader says of it
};
const Stato STATI[] = {
    {Ostile::Cartella, "una cartella", "Operazione non supportata su una cartella"},
    {Ostile::Fifo, "una FIFO senza scrittore", "non è un file regolare"},
    {Ostile::Anello, "un anello di collegamenti", "troppi collegamenti"},
    {Ostile::Enorme, "1 GB sparso", "è più grande di"},
};

// Puts the state at `p`, in place of whatever was there.
void metti(Ostile tipo, const fs::path& p) {
    fs::create_directories(p.parent_path());
    fs::remove_all(p);
    switch (tipo) {
        case Ostile::Cartella: fs::create_directory(p); break;
        case Ostile::Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
        case Ostile::Anello: fs::create_symlink(p, p); break;
        case Ostile::Enorme: {
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
            ::close(fd);
            break;
        }
    }
}

// Runs the call on its own thread: a wait there is the fault itself, the bound only keeps the
// suite from hanging on it.
template <class F>
auto entro_un_minuto(F&& f) -> std::optional<decltype(f())> {
    auto esito = std::async(std::launch::async, std::forward<F>(f));
    if (esito.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "nessuna risposta in un minuto";
        esito.wait();  // std::async's future waits anyway when dropped
        return std::nullopt;
    }
    return esito.get();
}

std::string testo(const comune::Risultato<void>& r) { return r ? std::string("riuscito") : r.error().testo(); }
template <class T>
std::string testo(const comune::Risultato<T>& r) {
    return r ? std::string("riuscito") : r.error().testo();
}

class FileOstili : public ::testing::Test {
protected:
    prova::RadiceProva radice;
    fs::path piattaforma_ = radice.percorso() / "piattaforma";
};

TEST_F(FileOstili, OgniChiamanteRispondeSubitoConIlSuoErrore) {
    // A registered service whose own files are swapped, a registry key with values, a key store.
    ASSERT_TRUE(srv::registra("prova", "/bin/sleep", {"60"}));
    ASSERT_TRUE(reg::Chiave::crea(reg::Radice::HKLM, "SOFTWARE\\Prova", reg::KEY_ALL_ACCESS)->scrivi("Valore", reg::Valore::dword(7)));
    nc::Maniglia provider = 0;
    ASSERT_EQ(nc::apri_provider(provider, nc::MS_KEY_STORAGE_PROVIDER, 0), nc::OK);

    struct Chiamante {
        std::string nome;
        fs::path percorso;                   // where the state is put
        std::function<std::string()> chiama;  // the caller's error text, "riuscito" when it passed
        std::optional<std::string> proprio;   // the caller's own text, where the reader's does not reach it
    };
    const fs::path servizio = piattaforma_ / "servizi" / "prova";
    const fs::path valori = radice.percorso() / "registro" / "HKLM" / "SOFTWARE" / "Prova" / "valori.json";
    const std::vector<Chiamante> chiamanti = {
        {"servizio.json, letto per il programma", servizio / "servizio.json",
         [] { return testo(srv::programma("prova")); }, std::nullopt},
        {"il file pid, letto per lo stato", servizio / "pid", [] { return testo(srv::interroga("prova")); }, std::nullopt},
        {"il file pid, letto prima di avviare", servizio / "pid", [] { return testo(srv::avvia("prova")); }, std::nullopt},
        {"i valori di una chiave, letti", valori,
         [] { return testo(reg::Chiave::apri(reg::Radice::HKLM, "SOFTWARE\\Prova", reg::KEY_READ)->leggi("Valore")); }, std::nullopt},
        // A writer reads before it writes: an unreadable file is never replaced by the one value.
        {"i valori di una chiave, scritti", valori,
         [] {
             return testo(reg::Chiave::apri(reg::Radice::HKLM, "SOFTWARE\\Prova", reg::KEY_ALL_ACCESS)->scrivi("Altro", reg::Valore::dword(1)));
         },
         std::nullopt},
        {"una chiave sotto chiavi/", piattaforma_ / "chiavi" / "macchina" / "k.pem",
         [&] {
             nc::Maniglia k = 0;
             const auto s = nc::apri_chiave(provider, k, "k", 0, nc::NCRYPT_MACHINE_KEY_FLAG);
             return s == nc::NTE_INTERNAL_ERROR ? std::string("NTE_INTERNAL_ERROR") : fmt::format("stato {:#x}", s);
         },
         "NTE_INTERNAL_ERROR"},
    };

    rusage prima{};
    ::getrusage(RUSAGE_SELF, &prima);
    for (const auto& c : chiamanti) {
        for (const auto& s : STATI) {
            SCOPED_TRACE(c.nome + ", " + s.nome);
            metti(s.tipo, c.percorso);
            const auto errore = entro_un_minuto(c.chiama);
            ASSERT_TRUE(errore);
            EXPECT_NE(errore->find(c.proprio.value_or(s.testo)), std::string::npos) << *errore;
            // Nothing was written over it.
            const auto dopo = piattaforma::file::guarda(c.percorso);
            EXPECT_EQ(dopo.tipo, s.tipo == Ostile::Cartella ? piattaforma::file::Tipo::Cartella
                                 : s.tipo == Ostile::Fifo   ? piattaforma::file::Tipo::Altro
                                 : s.tipo == Ostile::Anello ? piattaforma::file::Tipo::Collegamento
                                                            : piattaforma::file::Tipo::File);
            fs::remove_all(c.percorso);
            ASSERT_TRUE(srv::registra("prova", "/bin/sleep", {"60"}));
        }
    }
    rusage dopo{};
    ::getrusage(RUSAGE_SELF, &dopo);
    EXPECT_LT(dopo.ru_maxrss - prima.ru_maxrss, 64 * 1024) << "kB in più";
    // No service was started by a start that could not read its pid file.
    EXPECT_EQ(srv::interroga("prova")->stato, srv::SERVICE_STOPPED);
    nc::libera(provider);
}

// A wrong type is the same clear error as bad JSON, for the query and for the start alike.
TEST_F(FileOstili, ServizioJsonDiTipoSbagliato) {
    ASSERT_TRUE(srv::registra("prova", "/bin/sleep", {"60"}));
    const fs::path def = piattaforma_ / "servizi" / "prova" / "servizio.json";
    for (const char* contenuto : {"{\"programma\":1}", "[]", "\"testo\"", "{\"programma\":\"/bin/sleep\",\"argomenti\":\"60\"}",
                                  "{\"programma\":\"/bin/sleep\",\"argomenti\":[60]}", "{non json"}) {
        SCOPED_TRACE(contenuto);
        prova::scrivi(def, contenuto);
        const auto programma = srv::programma("prova");
        ASSERT_FALSE(programma);
        EXPECT_TRUE(programma.error().testo().starts_with("servizio.json non si legge: ")) << programma.error().testo();
        const auto avvio = srv::avvia("prova");
        ASSERT_FALSE(avvio);
        EXPECT_TRUE(avvio.error().testo().starts_with("servizio.json non si legge: ")) << avvio.error().testo();
        EXPECT_EQ(srv::interroga("prova")->stato, srv::SERVICE_STOPPED);
    }
    prova::scrivi(def, "{\"programma\":\"/bin/sleep\"}");
    EXPECT_EQ(srv::programma("prova").value_or("?"), fs::path("/bin/sleep")) << "the arguments may be left out";
}

// Processes start and end all the time while the list is made: one that ends between the open
// and the read of its files is simply not listed.
TEST_F(FileOstili, UnProcessoCheFinisceMentreSiElencaNonVieneElencato) {
    std::atomic<bool> basta{false};
    std::thread generatore([&] {
        while (!basta) {
            const pid_t pid = ::fork();
            if (pid == 0) ::_exit(0);
            if (pid > 0) ::waitpid(pid, nullptr, 0);
        }
    });
    int elenchi = 0;
    for (const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < fine;) {
        const auto processi = piattaforma::sistema::processi();
        ASSERT_TRUE(processi) << processi.error().testo();
        const auto visti = piattaforma::sistema::processi_visti();
        ASSERT_TRUE(visti) << visti.error().testo();
        ++elenchi;
    }
    basta = true;
    generatore.join();
    EXPECT_GT(elenchi, 0);

    // One that ended and was reaped is gone from both lists; this process is in them.
    const pid_t finito = ::fork();
    if (finito == 0) ::_exit(0);
    ASSERT_GT(finito, 0);
    ::waitpid(finito, nullptr, 0);
    const auto processi = piattaforma::sistema::processi();
    ASSERT_TRUE(processi);
    const auto c_e = [&](pid_t pid) {
        return std::any_of(processi->begin(), processi->end(), [&](const auto& p) { return p.pid == static_cast<std::uint32_t>(pid); });
    };
    EXPECT_FALSE(c_e(finito));
    EXPECT_TRUE(c_e(::getpid()));
}

// No program is started on a package that is not a regular file: osslsigncode would wait on a
// FIFO for ever.
TEST_F(FileOstili, AuthenticodeRifiutaCioCheNonEUnFileSenzaAvviareNulla) {
    namespace pa = piattaforma::authenticode;
    const fs::path fifo = radice.percorso() / "pacchetto.msi";
    const fs::path cartella = radice.percorso() / "cartella.msi";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(cartella);
    for (const auto& [percorso, stato] : {std::pair{fifo, pa::HRESULT_DI_WIN32 | 87u}, std::pair{cartella, pa::HRESULT_DI_WIN32 | 336u}}) {
        SCOPED_TRACE(percorso.string());
        const auto esito = entro_un_minuto([&] { return pa::verifica_fiducia(percorso); });
        ASSERT_TRUE(esito);
        EXPECT_EQ(esito->stato, stato);
        EXPECT_EQ(esito->firmatari, 0u);
        const auto firmatari = entro_un_minuto([&] { return pa::conta_firmatari(percorso); });
        ASSERT_TRUE(firmatari);
        ASSERT_FALSE(*firmatari);
    }
    EXPECT_NE(pa::conta_firmatari(fifo).error().testo().find("non è un file regolare"), std::string::npos);
    // Nothing runs on the package.
    const auto processi = piattaforma::sistema::processi_visti();
    ASSERT_TRUE(processi);
    for (const auto& p : *processi)
        for (const auto& a : p.argomenti) EXPECT_EQ(a.find(radice.percorso().string()), std::string::npos) << p.pid << " " << a;
}

// The verbose log at a FIFO nobody reads: msiexec says so once and goes on without it.
TEST_F(FileOstili, MsiexecConIlLogSuUnaFifoNonSiFerma) {
    const fs::path fifo = radice.percorso() / "msiexec.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path uscita = radice.percorso() / "msiexec.out";
    const auto codice = entro_un_minuto([&] {
        return prova::esegui(radice.system32() / "msiexec.exe",
                             {"/i", (radice.percorso() / "manca.msi").string(), "/qn", "/l*v", fifo.string()}, uscita);
    });
    ASSERT_TRUE(codice);
    EXPECT_EQ(*codice, 1619u) << "the missing package, as without a log";
    const std::string testo = prova::leggi(uscita);
    EXPECT_NE(testo.find(fmt::format("msiexec: il log {} non si scrive (", fifo.string())), std::string::npos) << testo;
    EXPECT_NE(testo.find("Note: 1: 1309"), std::string::npos) << testo;
    EXPECT_EQ(piattaforma::file::guarda(fifo).tipo, piattaforma::file::Tipo::Altro);
}

}  // namespace
