// Native crashes and fatal errors of real child processes, and the minidump server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <comune/registro.hpp>

#include "agent_telemetria/crash.hpp"
#include "agent_telemetria/outbox.hpp"
#include "agent_telemetria/panico.hpp"
#include "aiuto.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace md = piattaforma::minidump;
namespace reg = comune::registro;
using namespace agent_telemetria;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Builds the helper program's path from the directory in the TOLVA_BIN environment variable; every
// Figlio runs this program, with the test's arguments after argv[0].
fs::path programma() { return fs::path(std::getenv("TOLVA_BIN")) / "tolva-telemetria-crash-prova"; }

// A child with its standard input and output on pipes.
struct Figlio {
    pid_t pid = -1;
    int ingresso = -1, uscita = -1;

    // Pipe a feeds the child's standard input (a[0] becomes fd 0) and pipe b carries its standard
    // output (b[1] becomes fd 1). The child closes the parent's ends, and after the spawn the
    // parent closes the child's ends. Without that, riga would never see end of file once the
    // child exits, because a write end of b would still be open. If posix_spawn fails, pid stays
    // -1, and the destructor then only closes the descriptors.
    explicit Figlio(const std::vector<std::string>& argomenti) {
        int a[2], b[2];
        if (::pipe(a) != 0 || ::pipe(b) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, a[0], 0);
        posix_spawn_file_actions_adddup2(&fa, b[1], 1);
        posix_spawn_file_actions_addclose(&fa, a[1]);
        posix_spawn_file_actions_addclose(&fa, b[0]);
        std::vector<std::string> tutti{programma().string()};
        tutti.insert(tutti.end(), argomenti.begin(), argomenti.end());
        std::vector<char*> argv;
        for (auto& s : tutti) argv.push_back(s.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(a[0]);
        ::close(b[1]);
        ingresso = a[1];
        uscita = b[0];
    }
    // A child never reaped through aspetta is killed and reaped here, so a failed assertion does
    // not leave the helper running. The finito check keeps the destructor from signalling a pid
    // that has already been reaped and may now belong to another process.
    ~Figlio() {
        if (ingresso >= 0) ::close(ingresso);
        if (uscita >= 0) ::close(uscita);
        if (pid > 0 && !finito) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Reads one byte at a time up to the newline, which is dropped. At end of file or on a read
    // error it returns what it has so far, so a child that died before printing yields an empty
    // string. The child writes "pronto" this way when it is ready.
    std::string riga() {
        std::string s;
        char c;
        while (::read(uscita, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    void manda(const std::string& s) { (void)!::write(ingresso, s.data(), s.size()); }
    // Blocks until the child ends and returns the raw waitpid status for WIFSIGNALED/WTERMSIG. It
    // marks the child as reaped for the destructor.
    int aspetta() {
        int stato = 0;
        ::waitpid(pid, &stato, 0);
        finito = true;
        return stato;
    }
    bool finito = false;
};

// Full paths of the entries directly under the outbox whose names start with "crash-". Both
// minidump and panic records land in such folders.
std::vector<fs::path> cartelle_crash(const fs::path& outbox) {
    std::vector<fs::path> v;
    for (const auto& n : prova::nomi(outbox))
        if (n.starts_with("crash-")) v.push_back(outbox / n);
    return v;
}

// ---- A minimal reader of the dump, independent of the writer -------------------------------

struct Dump {
    // The whole dump file, read into memory. All offsets below are byte positions in it.
    std::string byte;
    // Reads a T at a byte offset. If the read would run past the end, it returns a
    // zero-initialised T instead, so a truncated dump turns into failed expectations rather than
    // out-of-bounds reads. For example, with 10 bytes, a<std::uint32_t>(8) needs bytes 8..11 and
    // returns 0.
    template <class T>
    T a(std::size_t dove) const {
        T v{};
        if (dove + sizeof v <= byte.size()) std::memcpy(&v, byte.data() + dove, sizeof v);
        return v;
    }
    struct Flusso {
        std::uint32_t byte, rva;
    };
    // The header holds the stream count at offset 8 and the directory's offset at 12. Each
    // directory entry is 12 bytes: type, byte size, offset. Entry i is at rva + 12*i, and the
    // first one with a matching type wins.
    std::optional<Flusso> flusso(std::uint32_t tipo) const {
        const auto n = a<std::uint32_t>(8), rva = a<std::uint32_t>(12);
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto d = rva + i * 12;
            if (a<std::uint32_t>(d) == tipo) return Flusso{a<std::uint32_t>(d + 4), a<std::uint32_t>(d + 8)};
        }
        return std::nullopt;
    }
    // The string at rva starts with its length in bytes, followed by 16-bit units. A length of 8
    // gives 4 characters. Each unit is cut to its low 7 bits, which is enough for the ASCII names
    // these tests compare.
    std::string stringa(std::uint32_t rva) const {
        const auto n = a<std::uint32_t>(rva);
        std::string s;
        for (std::uint32_t i = 0; i < n / 2; ++i) s += static_cast<char>(a<std::uint16_t>(rva + 4 + i * 2) & 0x7F);
        return s;
    }
};

// The dump's exception and crashing thread, checked the way a dump reader would.
void verifica_dump(const fs::path& file, std::uint32_t codice_atteso) {
    // A dump shorter than 32 bytes fails at once, before any stream is looked up.
    Dump d{prova::leggi(file)};
    ASSERT_GE(d.byte.size(), 32u);
    EXPECT_EQ(d.a<std::uint32_t>(0), 0x504D444Du);  // "MDMP"
    EXPECT_EQ(d.a<std::uint32_t>(4) & 0xFFFF, 0xA793u);

    const auto eccezione = d.flusso(6);
    ASSERT_TRUE(eccezione);
    // Inside the exception stream, the crashing thread's id is at +0, the code at +8 and the
    // address at +24. The field at +160 must be 1232 before the registers at the offset stored in
    // +164 are read.
    const auto tid = d.a<std::uint32_t>(eccezione->rva);
    EXPECT_EQ(d.a<std::uint32_t>(eccezione->rva + 8), codice_atteso);
    const auto ctx_rva = d.a<std::uint32_t>(eccezione->rva + 164);
    ASSERT_EQ(d.a<std::uint32_t>(eccezione->rva + 160), 1232u);
    const auto rsp = d.a<std::uint64_t>(ctx_rva + 152);
    const auto rip = d.a<std::uint64_t>(ctx_rva + 248);
    // The exception address must equal the instruction pointer saved in the crashing thread's
    // registers.
    EXPECT_EQ(d.a<std::uint64_t>(eccezione->rva + 24), rip);

    const auto thread = d.flusso(3);
    ASSERT_TRUE(thread);
    // The thread list is a count followed by 48-byte entries. The id is at +0, the stack start at
    // +24, the stack byte count at +32, the stack's file offset at +36 and the registers' offset
    // at +44. The crashing thread's saved stack pointer must fall inside its captured stack, and
    // that stack must lie wholly within the file.
    const auto n = d.a<std::uint32_t>(thread->rva);
    bool trovato = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto t = thread->rva + 4 + i * 48;
        if (d.a<std::uint32_t>(t) != tid) continue;
        trovato = true;
        const auto inizio = d.a<std::uint64_t>(t + 24);
        const auto byte = d.a<std::uint32_t>(t + 32);
        const auto rva = d.a<std::uint32_t>(t + 36);
        EXPECT_GT(byte, 0u);
        EXPECT_LE(inizio, rsp);
        EXPECT_LT(rsp, inizio + byte);
        EXPECT_LE(rva + byte, d.byte.size());
    }
    EXPECT_TRUE(trovato) << "the crashing thread is not in the thread list";

    const auto moduli = d.flusso(4);
    ASSERT_TRUE(moduli);
    // The module list is a count followed by 108-byte entries, each holding the offset of its name
    // at +20. Passing only needs one name ending in the helper's file name.
    const auto m = d.a<std::uint32_t>(moduli->rva);
    bool eseguibile = false;
    for (std::uint32_t i = 0; i < m; ++i) {
        const auto nome = d.stringa(d.a<std::uint32_t>(moduli->rva + 4 + i * 108 + 20));
        if (nome.ends_with("tolva-telemetria-crash-prova")) eseguibile = true;
    }
    EXPECT_TRUE(eseguibile) << "the crashed program is not in the module list";
}

// Every thread of the dump, as the thread list gives it: the id, the stack pointer of its
// registers, and its stack's start and bytes.
struct FiloNelDump {
    std::uint32_t tid;
    std::uint64_t rsp, inizio;
    std::string stack;
};
// If there is no thread list, the result is empty. A stack whose range would run past the file
// comes back empty, so the callers' emptiness checks catch it.
std::vector<FiloNelDump> fili_del_dump(const Dump& d) {
    std::vector<FiloNelDump> v;
    const auto thread = d.flusso(3);
    if (!thread) return v;
    for (std::uint32_t i = 0; i < d.a<std::uint32_t>(thread->rva); ++i) {
        const auto t = thread->rva + 4 + i * 48;
        const auto ctx = d.a<std::uint32_t>(t + 44);
        const auto byte = d.a<std::uint32_t>(t + 32), rva = d.a<std::uint32_t>(t + 36);
        v.push_back({d.a<std::uint32_t>(t), d.a<std::uint64_t>(ctx + 152), d.a<std::uint64_t>(t + 24),
                     rva + byte <= d.byte.size() ? d.byte.substr(rva, byte) : std::string()});
    }
    return v;
}

// The thread checker (scripts/prova-sanitizzata --thread) starts a thread of its own in every
// process at the process's first thread: the dump holds it as it holds every other thread.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint32_t FILO_DEL_CHECKER = 1;
#else
// Added to every expected thread count, so the same expectations hold with and without the thread
// checker.
constexpr std::uint32_t FILO_DEL_CHECKER = 0;
#endif

// A crash with two more threads asleep: every thread is in the dump with their own registers and
// stacks, and each sleeping thread's stack holds its mark. Once written by the crashing process
// itself, once by the dump server for its client.
TEST(CrashNativo, OgniFiloNelDumpColSuoStack) {
    // Both cases share one temporary directory and socket path, but each case has its own outbox
    // folder named after the case.
    prova::CartellaTemporanea t;
    const auto socket = t.percorso() / "crash.sock";
    struct Caso {
        const char* nome;
        bool server;
        std::uint32_t fili;  // in the process itself the telemetry layer's deposit thread runs too
    };
    // 3 counts the crashing thread and the two sleeping ones. Only the in-process case adds the
    // deposit thread.
    for (const Caso c : {Caso{"nel processo", false, 4 + FILO_DEL_CHECKER}, Caso{"dal server", true, 3 + FILO_DEL_CHECKER}}) {
        SCOPED_TRACE(c.nome);
        const auto outbox = t.percorso() / c.nome;
        auto o = *outbox::apri(outbox);
        std::optional<Figlio> f;
        if (c.server) {
            // In the server case the helper is a client. It connects, prints "pronto", then waits
            // for a newline before crashing, so the server is known to be ready before the crash.
            ASSERT_TRUE(crash::avvia_server_minidump(socket, o, crash::SILENZIO_CLIENTE));
            f.emplace(std::vector<std::string>{"-", "client-tre-fili", socket.string(), "helper-1"});
            ASSERT_EQ(f->riga(), "pronto");
            f->manda("\n");
        } else {
            f.emplace(std::vector<std::string>{outbox.string(), "nativo-tre-fili"});
        }
        const int stato = f->aspetta();
        EXPECT_TRUE(WIFSIGNALED(stato) && WTERMSIG(stato) == SIGSEGV);
        // The dump folder may appear after the child has been reaped, so the test polls for it.
        ASSERT_TRUE(prova::aspetta([&] { return cartelle_crash(outbox).size() == 1; }));
        // The server is stopped inside the loop, once its dump exists. The server case runs last,
        // so nothing after it needs the server.
        if (c.server) crash::ferma_server_minidump();
        const auto dump = cartelle_crash(outbox)[0] / "dump.dmp";
        verifica_dump(dump, 0xC0000005);
        const Dump d{prova::leggi(dump)};
        const auto fili = fili_del_dump(d);
        ASSERT_EQ(fili.size(), c.fili);
        std::set<std::uint32_t> tid;
        std::set<std::string> marche;
        for (const auto& filo : fili) {
            tid.insert(filo.tid);
            EXPECT_FALSE(filo.stack.empty()) << filo.tid;
            EXPECT_LE(filo.inizio, filo.rsp) << filo.tid;
            EXPECT_LT(filo.rsp, filo.inizio + filo.stack.size()) << filo.tid;
            // The sleeping threads place these texts on their stacks. Finding both proves that
            // each sleeper's own stack memory was copied, not just its registers.
            for (const char* m : {"filo-in-piu-1", "filo-in-piu-2"})
                if (filo.stack.find(m) != std::string::npos) marche.insert(m);
        }
        EXPECT_EQ(tid.size(), c.fili);
        EXPECT_EQ(marche, (std::set<std::string>{"filo-in-piu-1", "filo-in-piu-2"}));
        // The memory list holds every thread's stack.
        const auto memoria = d.flusso(5);
        ASSERT_TRUE(memoria);
        // The memory list's count must match the thread count: one block for each thread's stack.
        EXPECT_EQ(d.a<std::uint32_t>(memoria->rva), c.fili);
    }
}

TEST(CrashNativo, IlServizioCheCrollaLasciaDumpMetaEPronto) {
    prova::CartellaTemporanea t;
    Figlio f({t.percorso().string(), "nativo"});
    const int stato = f.aspetta();
    // The handler reports the crash as not handled: the process still dies of its signal.
    ASSERT_TRUE(WIFSIGNALED(stato));
    EXPECT_EQ(WTERMSIG(stato), SIGSEGV);

    // One crash folder, holding the dump, the metadata and the "pronto" file.
    const auto crash = cartelle_crash(t.percorso());
    ASSERT_EQ(crash.size(), 1u);
    EXPECT_EQ(prova::nomi(crash[0]), (std::vector<std::string>{"dump.dmp", "meta.json", "pronto"}));
    const auto testo = prova::leggi(crash[0] / "meta.json");
    const auto meta = Json::parse(testo);
    // Checks the serialised text, not just the parsed values. "kind" must come first, and within
    // "meta" the context must open with codice_eccezione.
    EXPECT_TRUE(testo.starts_with("{\"kind\":\"minidump\",\"meta\":{\"contesto\":{\"codice_eccezione\""));
    EXPECT_EQ(meta["kind"], "minidump");
    EXPECT_EQ(meta["process"], "servizio");
    // dump_bytes must agree with the file actually written, so the metadata describes a finished
    // dump.
    EXPECT_EQ(meta["meta"]["dump_bytes"], fs::file_size(crash[0] / "dump.dmp"));
    const auto& contesto = meta["meta"]["contesto"];
    EXPECT_EQ(contesto["process"], "servizio");
    EXPECT_EQ(contesto["codice_eccezione"], "0xc0000005");
    EXPECT_EQ(contesto["pid"], f.pid);
    EXPECT_THAT(contesto["indirizzo"].get<std::string>(), ::testing::StartsWith("0x"));
    verifica_dump(crash[0] / "dump.dmp", 0xC0000005);
}

TEST(CrashNativo, UnoStackFinitoInUnAltroFiloLasciaIlDump) {
    prova::CartellaTemporanea t;
    // In this mode the helper overflows the stack of a thread other than the main one. The
    // context's "thread" therefore differs from the pid, which is the main thread's id.
    Figlio f({t.percorso().string(), "trabocco-in-un-filo"});
    const int stato = f.aspetta();
    ASSERT_TRUE(WIFSIGNALED(stato));
    EXPECT_EQ(WTERMSIG(stato), SIGSEGV);
    const auto crash = cartelle_crash(t.percorso());
    ASSERT_EQ(crash.size(), 1u);
    EXPECT_EQ(prova::nomi(crash[0]), (std::vector<std::string>{"dump.dmp", "meta.json", "pronto"}));
    const auto meta = Json::parse(prova::leggi(crash[0] / "meta.json"));
    EXPECT_EQ(meta["meta"]["contesto"]["codice_eccezione"], "0xc0000005");
    EXPECT_NE(meta["meta"]["contesto"]["thread"], f.pid) << "the crash is on the other thread";
    // The stack pointer is in the guard page: the stack is taken from the first readable page
    // above it, where the deepest frames lie.
    const Dump d{prova::leggi(crash[0] / "dump.dmp")};
    ASSERT_TRUE(d.byte.starts_with("MDMP"));
    const auto fili = fili_del_dump(d);
    ASSERT_FALSE(fili.empty());
    // The overflowing thread is expected to be the first entry of the thread list.
    const auto& trabocco = fili[0];
    EXPECT_EQ(trabocco.tid, meta["meta"]["contesto"]["thread"].get<std::uint32_t>());
    ASSERT_FALSE(trabocco.stack.empty());
    // The stack start lies above the saved stack pointer, no further than 2 MiB away, since the
    // stack is taken from above the unreadable guard page.
    EXPECT_GT(trabocco.inizio, trabocco.rsp);
    EXPECT_LE(trabocco.inizio - trabocco.rsp, 2u * 1024 * 1024);
}

// The helper logs a line, then raises a fatal error, which ends it with SIGABRT. The hook writes
// the pending batch before the panic record.
TEST(Panico, UnErroreFataleLasciaUnaCartellaPanicDopoLeRigheDiPrima) {
    prova::CartellaTemporanea t;
    Figlio f({t.percorso().string(), "panic"});
    const int stato = f.aspetta();
    ASSERT_TRUE(WIFSIGNALED(stato));
    EXPECT_EQ(WTERMSIG(stato), SIGABRT);

    // Entries are read back through the outbox itself, in its own order, which the test requires
    // to be batch before crash.
    const auto voci = outbox::pendenti(outbox::Outbox(t.percorso()));
    // The batch flushed by the hook, then the panic record; no dump of the abort after it.
    ASSERT_EQ(voci.size(), 2u);
    ASSERT_EQ(voci[0].tipo, outbox::VoceOutbox::Tipo::Lotto);
    ASSERT_EQ(voci[1].tipo, outbox::VoceOutbox::Tipo::Crash);
    const auto lotto = Json::parse(prova::leggi(voci[0].percorso));
    // The batch has two lines, and the first one, carried as context, is marked contesto true.
    ASSERT_EQ(lotto["entries"].size(), 2u);
    EXPECT_EQ(lotto["entries"][0]["msg"], "servizio: prima del crash");
    EXPECT_EQ(lotto["entries"][0]["fields"]["contesto"], true);

    // A panic folder has no dump.dmp. This is the check that the abort which follows does not also
    // produce a minidump.
    EXPECT_EQ(prova::nomi(voci[1].percorso), (std::vector<std::string>{"meta.json", "pronto"}));
    const auto meta = Json::parse(prova::leggi(voci[1].percorso / "meta.json"));
    EXPECT_EQ(meta["kind"], "panic");
    EXPECT_EQ(meta["process"], "servizio");
    EXPECT_EQ(meta["meta"]["message"], "crash di prova");
    // The location must end in panico.cpp:line:column, and the backtrace must span more than one
    // line.
    EXPECT_THAT(meta["meta"]["location"].get<std::string>(), ::testing::MatchesRegex(".*panico\\.cpp:[0-9]+:[0-9]+"));
    EXPECT_THAT(meta["meta"]["backtrace"].get<std::string>(), HasSubstr("\n"));
}

TEST(Panico, MessaggiDeiCasiParticolari) {
    struct Caso {
        const char* modo;
        const char* messaggio;
    };
    // An unknown mode, including an empty one, becomes a panic message naming it. An exception
    // with no text and one with text give fixed or passed-through messages. The byte 0xFF and
    // broken exception texts come back with U+FFFD in place of the bad byte.
    for (const auto& c : {Caso{"Panic", "modo di crash sconosciuto: Panic"}, Caso{"", "modo di crash sconosciuto: "},
                          Caso{"eccezione", "panic senza messaggio"}, Caso{"eccezione-testo", "nessuno la prende"},
                          // Texts that are not UTF-8 are recorded with the bad bytes replaced, and no dump follows.
                          Caso{"\xff", "modo di crash sconosciuto: \uFFFD"}, Caso{"eccezione-non-utf8", "testo rotto: \uFFFD"}}) {
        SCOPED_TRACE(c.modo);
        // A fresh directory per case, so each case sees exactly one crash folder.
        prova::CartellaTemporanea t;
        Figlio f({t.percorso().string(), c.modo});
        f.aspetta();
        const auto crash = cartelle_crash(t.percorso());
        ASSERT_EQ(crash.size(), 1u);
        EXPECT_EQ(prova::nomi(crash[0]), (std::vector<std::string>{"meta.json", "pronto"}));
        const auto meta = Json::parse(prova::leggi(crash[0] / "meta.json"));
        EXPECT_EQ(meta["kind"], "panic");
        EXPECT_EQ(meta["meta"]["message"], c.messaggio);
    }
}

TEST(Crash, ContestoDellEccezione) {
    md::ContestoCrash c;
    c.pid = 42;
    c.tid = 43;
    c.codice = 0x15;
    c.indirizzo_eccezione = 0;
    const auto v = crash::contesto_eccezione("servizio", c);
    // The code is printed as eight hex digits and the address in minimal hex ("0x0" for zero). The
    // keys come out in alphabetical order.
    EXPECT_EQ(v.dump(), R"({"codice_eccezione":"0x00000015","indirizzo":"0x0","pid":42,"process":"servizio","thread":43})");
    c.indirizzo_eccezione = 0x7f00beef;
    EXPECT_EQ(crash::contesto_eccezione("servizio", c)["indirizzo"], "0x7f00beef");
    // Too long for the 256-byte buffer, or a quote in the name: an empty context.
    EXPECT_EQ(crash::contesto_eccezione(std::string(200, 'x'), c), Json::object());
    EXPECT_EQ(crash::contesto_eccezione("ser\"vizio", c), Json::object());
}

TEST(Crash, UnaSecondaInstallazioneDelGestoreFallisce) {
    prova::CartellaTemporanea t;
    auto o = *outbox::apri(t.percorso());
    ASSERT_TRUE(crash::installa_gestore("servizio", o));
    const auto seconda = crash::installa_gestore("servizio", o);
    // The handler is removed before the assertions, so a failure here does not leave it installed
    // for the tests that follow.
    crash::rimuovi_gestore();
    ASSERT_FALSE(seconda);
    EXPECT_THAT(seconda.error().testo(), ::testing::StartsWith("installo il gestore di eccezioni: "));
}

// ---- The minidump server -----------------------------------------------------------------

class ServerMinidump : public ::testing::Test {
protected:
    // Logging goes to an in-memory layer at debug level, so tests can check the server's messages.
    // The outbox lives under the fixture's temporary directory.
    void SetUp() override {
        memoria = std::make_shared<reg::StratoMemoria>();
        reg::installa_per_prove(*reg::Filtro::analizza("debug"), {memoria});
        o = *outbox::apri(t / "outbox");
        socket = t / "crash.sock";
    }
    // Stops the server and waits for the socket file to go, so the next test can bind the same
    // kind of path. Then it puts back an info filter with no layers.
    void TearDown() override {
        crash::ferma_server_minidump();
        prova::aspetta([&] { return !fs::exists(socket); });
        reg::installa_per_prove(reg::Filtro::da_livello("info"), {});
    }
    // Wrapped in a helper because ASSERT_TRUE must sit in a void function. The silence is how long
    // a client may stay quiet before the server drops it.
    void avvia(std::chrono::milliseconds silenzio = crash::SILENZIO_CLIENTE) {
        ASSERT_TRUE(crash::avvia_server_minidump(socket, o, silenzio));
    }
    // Waits for exactly one pending outbox entry and returns its parsed meta.json. If the count
    // never reaches one, it records a failure and returns an empty Json, so the caller's
    // comparisons fail rather than crash.
    Json meta_unico() {
        EXPECT_TRUE(prova::aspetta([&] { return outbox::pendenti(*o).size() == 1; }));
        const auto voci = outbox::pendenti(*o);
        if (voci.size() != 1) return {};
        return Json::parse(prova::leggi(voci[0].percorso / "meta.json"));
    }

    prova::CartellaTemporanea t;
    std::shared_ptr<reg::StratoMemoria> memoria;
    std::shared_ptr<outbox::Outbox> o;
    fs::path socket;
};

// Both children are connected and ready before either is told to crash, so the two dumps overlap
// in time.
TEST_F(ServerMinidump, DueClientCheCrollanoInsiemeHannoIlProprioNome) {
    avvia();
    Figlio a({"-", "client", socket.string(), "helper-1"});
    Figlio b({"-", "client", socket.string(), "tray-2", R"({"sessione":2})"});
    ASSERT_EQ(a.riga(), "pronto");
    ASSERT_EQ(b.riga(), "pronto");
    a.manda("\n");
    b.manda("\n");
    const int sa = a.aspetta(), sb = b.aspetta();
    EXPECT_TRUE(WIFSIGNALED(sa) && WTERMSIG(sa) == SIGSEGV);
    EXPECT_TRUE(WIFSIGNALED(sb) && WTERMSIG(sb) == SIGSEGV);
    ASSERT_TRUE(prova::aspetta([&] { return outbox::pendenti(*o).size() == 2; }));

    std::map<std::string, Json> per_nome;
    for (const auto& v : outbox::pendenti(*o)) {
        auto meta = Json::parse(prova::leggi(v.percorso / "meta.json"));
        EXPECT_EQ(meta["kind"], "minidump");
        EXPECT_EQ(meta["meta"]["dump_bytes"], fs::file_size(v.percorso / "dump.dmp"));
        verifica_dump(v.percorso / "dump.dmp", 0xC0000005);
        per_nome[meta["process"]] = meta;
    }
    ASSERT_EQ(per_nome.size(), 2u);
    // A client that sends only a name gets an empty context and process_certo false. The details
    // sent by tray-2 become its context unchanged.
    EXPECT_EQ(per_nome["helper-1"]["meta"]["contesto"], Json::object());
    EXPECT_EQ(per_nome["helper-1"]["meta"]["process_certo"], false);
    EXPECT_EQ(per_nome["tray-2"]["meta"]["contesto"], (Json{{"sessione", 2}}));
}

TEST_F(ServerMinidump, NomeEDettagliDelClient) {
    struct Caso {
        std::vector<std::string> messaggi;  // name, then details
        std::string process;
        Json contesto;
        bool certo;
    };
    // Name alone, then name plus details. A "process" field in the details replaces the name and
    // marks it certain, unless the field is empty. Details that are not JSON are kept as text
    // under "grezzo".
    const std::vector<Caso> casi{
        {{}, "sconosciuto", Json::object(), false},
        {{"helper", R"({"sessione":1})"}, "helper", Json{{"sessione", 1}}, false},
        {{"helper", R"({"process":"tolva-helper","v":1})"}, "tolva-helper", Json{{"process", "tolva-helper"}, {"v", 1}}, true},
        {{"helper", R"({"process":""})"}, "helper", Json{{"process", ""}}, false},
        {{"helper", "non è json"}, "helper", Json{{"grezzo", "non è json"}}, false},
    };
    avvia();
    for (const auto& c : casi) {
        SCOPED_TRACE(c.process);
        std::vector<std::string> argomenti{"-", "client", socket.string()};
        argomenti.insert(argomenti.end(), c.messaggi.begin(), c.messaggi.end());
        Figlio f(argomenti);
        ASSERT_EQ(f.riga(), "pronto");
        f.manda("\n");
        f.aspetta();
        const auto meta = meta_unico();
        EXPECT_EQ(meta["process"], c.process);
        EXPECT_EQ(meta["meta"]["contesto"], c.contesto);
        // process_certo is written only when the name is not certain.
        EXPECT_EQ(meta["meta"].contains("process_certo"), !c.certo);
        // Clears the outbox between cases, so meta_unico always sees only this case's entry.
        for (const auto& v : outbox::pendenti(*o)) (void)outbox::togli(v.percorso);
    }
}

// A raw client of the socket, speaking its frames by hand. Its reads give up after a minute (a
// dump of this whole process takes seconds), so a server that never answers fails the test.
struct ClientGrezzo {
    // The connected socket. Its constructor aborts the whole test process if it cannot set the
    // receive timeout or connect.
    int fd = -1;
    explicit ClientGrezzo(const fs::path& socket) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval attesa{60, 0};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &attesa, sizeof attesa) != 0) std::abort();
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    }
    ~ClientGrezzo() { ::close(fd); }
    // A frame is three 32-bit words (type, kind, body length) followed by the body. In these
    // tests, type 1 with kind 0 carries the name, type 1 with kind 1 the details, and type 2 a
    // dump request whose body is a raw ContestoCrash.
    void trama(std::uint32_t tipo, std::uint32_t kind, const std::string& corpo) {
        const std::uint32_t t[3] = {tipo, kind, static_cast<std::uint32_t>(corpo.size())};
        (void)!::write(fd, t, sizeof t);
        (void)!::write(fd, corpo.data(), corpo.size());
    }
    // Only an orderly close (recv returning 0) counts. A timeout or an error returns false.
    bool chiuso_dal_server() {
        char c;
        return ::recv(fd, &c, 1, 0) == 0;
    }
};

TEST_F(ServerMinidump, UnaRichiestaPerUnAltroProcessoERifiutata) {
    avvia();
    ClientGrezzo c(socket);
    md::ContestoCrash ctx;
    // The pid and tid name the parent of this process. The request is still answered with a full
    // three-word reply, but no dump or outbox entry appears and the failure is logged.
    ctx.pid = static_cast<std::uint32_t>(::getppid());  // not the peer
    ctx.tid = ctx.pid;
    ctx.codice = md::ACCESS_VIOLATION;
    c.trama(2, 0, std::string(reinterpret_cast<const char*>(&ctx), sizeof ctx));
    std::uint32_t risposta[3];
    ASSERT_EQ(::recv(c.fd, risposta, sizeof risposta, MSG_WAITALL), static_cast<ssize_t>(sizeof risposta));
    EXPECT_TRUE(memoria->contiene("il minidump non è riuscito"));
    EXPECT_TRUE(outbox::pendenti(*o).empty());
    EXPECT_TRUE(cartelle_crash(o->cartella()).empty());
}

TEST_F(ServerMinidump, DettagliAnnidatiAFondoRestanoTesto) {
    avvia();
    ClientGrezzo c(socket);
    // 100,000 opening brackets, then as many closing ones.
    const std::string fondo = std::string(100'000, '[') + std::string(100'000, ']');
    c.trama(1, 0, "helper");
    c.trama(1, 1, fondo);
    // A dump of this very process, which is the peer.
    md::ContestoCrash ctx;
    ctx.pid = static_cast<std::uint32_t>(::getpid());
    ctx.tid = ctx.pid;
    ctx.codice = md::ACCESS_VIOLATION;
    c.trama(2, 0, std::string(reinterpret_cast<const char*>(&ctx), sizeof ctx));
    std::uint32_t risposta[3];
    ASSERT_EQ(::recv(c.fd, risposta, sizeof risposta, MSG_WAITALL), static_cast<ssize_t>(sizeof risposta));
    const auto meta = meta_unico();
    EXPECT_EQ(meta["kind"], "minidump");
    // The deep nesting is not expanded into JSON. It is kept whole as the raw string, the same as
    // details that are not JSON.
    EXPECT_EQ(meta["meta"]["contesto"], (Json{{"grezzo", fondo}}));
}

TEST_F(ServerMinidump, UnPeerCheHaCambiatoUidNonVieneLetto) {
    // The peer connects, then takes other ids (as a setuid program run by it would) and asks for
    // its own dump: its memory is no longer its to hand over.
    avvia();
    // The child connects while it still has the test's ids, then changes them with setresuid to
    // real 0, effective 65534, saved 0. It asks for its own dump and exits with 0 only if a full
    // reply arrived, 3 if the id change failed, or 4 otherwise. _exit skips the parent's exit
    // handlers in the forked copy.
    const pid_t figlio = ::fork();
    ASSERT_GE(figlio, 0);
    if (figlio == 0) {
        ClientGrezzo c(socket);
        if (::setresuid(0, 65534, 0) != 0) ::_exit(3);
        md::ContestoCrash ctx;
        ctx.pid = static_cast<std::uint32_t>(::getpid());
        ctx.tid = ctx.pid;
        ctx.codice = md::ACCESS_VIOLATION;
        c.trama(2, 0, std::string(reinterpret_cast<const char*>(&ctx), sizeof ctx));
        std::uint32_t risposta[3];
        ::_exit(::recv(c.fd, risposta, sizeof risposta, MSG_WAITALL) == static_cast<ssize_t>(sizeof risposta) ? 0 : 4);
    }
    int stato = 0;
    ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
    ASSERT_TRUE(WIFEXITED(stato));
    ASSERT_EQ(WEXITSTATUS(stato), 0);
    EXPECT_TRUE(memoria->contiene("il minidump non è riuscito"));
    std::string errore;
    // Takes the "errore" field of the last logged event that has one. The expected text names the
    // client's uid as 0.
    for (const auto& e : memoria->eventi())
        for (const auto& c : e.campi)
            if (c.nome == "errore") errore = std::get<std::string>(c.valore);
    EXPECT_THAT(errore, HasSubstr("non ha più gli uid del client (0): rifiutato"));
    EXPECT_TRUE(cartelle_crash(o->cartella()).empty());
}

TEST_F(ServerMinidump, MessaggioIgnotoESilenzio) {
    // A 300 ms silence, so the drop happens quickly.
    avvia(std::chrono::milliseconds(300));
    ClientGrezzo c(socket);
    // Kind 7 of type 1 is not a known message. The server logs it and sends nothing back.
    c.trama(1, 7, "boh");
    ASSERT_TRUE(prova::aspetta([&] { return memoria->contiene("messaggio ignoto dal client"); }));
    // Silent past the stale-client time: the server drops it.
    EXPECT_TRUE(c.chiuso_dal_server());
    EXPECT_TRUE(outbox::pendenti(*o).empty());
}

TEST_F(ServerMinidump, UnSocketCheNonSiApreEUnErrore) {
    // The "manca" directory does not exist, so the socket cannot be opened there. The error text
    // starts with the path.
    const auto dove = t / "manca" / "crash.sock";
    const auto r = crash::avvia_server_minidump(dove, o);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().testo(), ::testing::StartsWith("apro il server dei minidump su " + dove.string() + ": "));
}

TEST_F(ServerMinidump, IlSocketVecchioVieneSostituitoEFermarsiLoToglie) {
    // A plain file already sits at the socket path. Starting must replace it, and the successful
    // connect shows a listening socket is there now.
    prova::scrivi(socket, "vecchio");
    avvia();
    ClientGrezzo c(socket);  // a live socket, not the stale file
    crash::ferma_server_minidump();
    EXPECT_TRUE(prova::aspetta([&] { return !fs::exists(socket); }));
}

}  // namespace

namespace {

using namespace agent_telemetria;
using Json = nlohmann::json;

TEST(GancioPanic, LaSecondaInstallazioneNonCambiaNiente) {
    prova::CartellaTemporanea t;
    // Two outboxes with different names. Only the first installed hook may receive the panic.
    auto primo = *outbox::apri(t / "primo");
    auto secondo = *outbox::apri(t / "secondo");
    panico::installa_gancio("primo", primo);
    panico::installa_gancio("secondo", secondo);
    panico::registra_panic("qualcosa non va", "f.cpp:1:2");
    const auto voci = outbox::pendenti(*primo);
    ASSERT_EQ(voci.size(), 1u);
    EXPECT_TRUE(outbox::pendenti(*secondo).empty());
    const auto meta = Json::parse(prova::leggi(voci[0].percorso / "meta.json"));
    EXPECT_EQ(meta["process"], "primo");
    EXPECT_EQ(meta["meta"]["message"], "qualcosa non va");
    EXPECT_EQ(meta["meta"]["location"], "f.cpp:1:2");
}

}  // namespace
