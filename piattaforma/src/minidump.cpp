/*
 * Writes Windows-format minidumps of Linux processes on x86-64 and carries crash requests between
 * processes. installa_gestore's signal handler turns a fault into a ContestoCrash through
 * da_segnale and passes it to a callback. ClientMinidump's callback sends that context over a Unix
 * socket to ServerMinidump, which checks the peer and dumps it with scrivi_di_altro;
 * scrivi_proprio dumps the calling process instead. scrivi_dump lays out system info, threads with
 * CPU contexts and stacks, a memory list of those stacks, the exception and the modules from
 * /proc/<pid>/maps. A cloned helper process stops the other threads under ptrace, and a
 * pthread_create wrapper gives every new thread an alternate signal stack.
 */
#include <piattaforma/minidump.hpp>

#include <cpuid.h>
#include <dlfcn.h>
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>
#include <cstring>
#include <new>
#include <ctime>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <piattaforma/file.hpp>

namespace piattaforma::minidump {

using comune::Errore;
using comune::fallisce;

// ---- The format's records ----------------------------------------------------------------

namespace {

#pragma pack(push, 4)
// A size and file offset pair: every stream and blob in the dump is reached through one.
struct Posizione {
    std::uint32_t byte;
    std::uint32_t rva;
};
// Written last at offset 0, once the stream count and the directory's position are final.
struct Intestazione {
    std::uint32_t firma;
    std::uint32_t versione;
    std::uint32_t flussi;
    std::uint32_t rva_directory;
    std::uint32_t checksum;
    std::uint32_t data;
    std::uint64_t opzioni;
};
// One entry per stream; scrivi_dump fills NUMERO_FLUSSI of them in a fixed order.
struct Directory {
    std::uint32_t tipo;
    Posizione dove;
};
struct DescrittoreMemoria {
    std::uint64_t inizio;
    Posizione dove;
};
// Only id, stack and contesto are filled; the suspend count, priorities and teb stay zero.
struct Thread {
    std::uint32_t id;
    std::uint32_t sospensioni;
    std::uint32_t classe_priorita;
    std::uint32_t priorita;
    std::uint64_t teb;
    DescrittoreMemoria stack;
    Posizione contesto;
};
// Only codice and indirizzo are always filled; for access violations two parameters are added as
// well, and flag and record stay zero.
struct Eccezione {
    std::uint32_t codice;
    std::uint32_t flag;
    std::uint64_t record;
    std::uint64_t indirizzo;
    std::uint32_t parametri;
    std::uint32_t allineamento;
    std::uint64_t informazioni[15];
};
struct FlussoEccezione {
    std::uint32_t thread;
    std::uint32_t allineamento;
    Eccezione eccezione;
    Posizione contesto;
};
// Filled by riempi_sistema from the cached Sistema and from cpuid, with no calls that allocate.
struct InfoSistema {
    std::uint16_t architettura;
    std::uint16_t livello;
    std::uint16_t revisione;
    std::uint8_t processori;
    std::uint8_t tipo_prodotto;
    std::uint32_t maggiore;
    std::uint32_t minore;
    std::uint32_t build;
    std::uint32_t piattaforma;
    std::uint32_t rva_csd;
    std::uint16_t suite;
    std::uint16_t riservato;
    std::uint32_t venditore[3];
    std::uint32_t versione_cpu;
    std::uint32_t caratteristiche;
    std::uint32_t caratteristiche_amd;
};
// Only base, dimensione and rva_nome are filled; checksum, date, version and the cv and misc
// records stay zero.
struct Modulo {
    std::uint64_t base;
    std::uint32_t dimensione;
    std::uint32_t checksum;
    std::uint32_t data;
    std::uint32_t rva_nome;
    std::uint32_t versione[13];
    Posizione cv;
    Posizione misc;
    std::uint64_t riservato0;
    std::uint64_t riservato1;
};
#pragma pack(pop)

// The 4-byte packing above gives these sizes. The RVA and stream-size arithmetic in scrivi_dump
// depends on them.
static_assert(sizeof(Intestazione) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(DescrittoreMemoria) == 16);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Eccezione) == 152);
static_assert(sizeof(FlussoEccezione) == 168);
static_assert(sizeof(InfoSistema) == 56);
static_assert(sizeof(Modulo) == 108);

constexpr std::uint32_t FIRMA_MDMP = 0x504D444D;
constexpr std::uint32_t VERSIONE_MDMP = 0xA793;
constexpr std::uint16_t ARCHITETTURA_AMD64 = 9;
constexpr std::uint32_t PIATTAFORMA_LINUX = 0x8201;
// Streams go in this directory order: system info, thread list, memory list, exception, modules.
constexpr std::uint32_t NUMERO_FLUSSI = 5;
// The System V AMD64 ABI lets functions use the 128 bytes below rsp without moving it, so each
// recorded stack starts that far below the pointer. At most TETTO_STACK bytes are copied upward
// from there.
constexpr std::uint64_t ZONA_ROSSA = 128;
constexpr std::uint64_t TETTO_STACK = 64 * 1024;

// Offsets inside the AMD64 CONTEXT record.
constexpr std::size_t CTX_FLAG = 48, CTX_MXCSR = 52, CTX_CS = 56, CTX_DS = 58, CTX_ES = 60, CTX_FS = 62, CTX_GS = 64,
                      CTX_SS = 66, CTX_EFLAGS = 68, CTX_RAX = 120, CTX_RIP = 248, CTX_FLTSAVE = 256;
constexpr std::uint32_t CONTEXT_AMD64_FULL = 0x0010000B | 0x4;  // control, integer, floating point, segments

// ---- Small helpers that run inside a signal handler ---------------------------------------

template <class T>
void metti(unsigned char* base, std::size_t dove, T v) noexcept {
    // memcpy writes at any offset whatever T's alignment, which the CONTEXT offsets require.
    std::memcpy(base + dove, &v, sizeof v);
}

// The raw system call gives the kernel thread id without depending on a C library wrapper.
pid_t tid_corrente() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Seconds since the epoch, cut to 32 bits for the header's date field.
std::uint32_t data_adesso() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::uint32_t>(t.tv_sec);
}

// Writes at explicit offsets, remembering the first failure.
struct Scrittore {
    // The dump file's descriptor; it is never closed here.
    int fd;
    // The next append offset. scrivi_dump also sets it directly to leave room that is filled in
    // later.
    std::uint64_t pos = 0;
    // The message of the first failure. Later writes still run, but they do not replace it.
    const char* errore = nullptr;

    // Repeats pwrite until all n bytes are written, going on from any short write and retrying
    // EINTR. pwrite leaves the file offset alone, so patching an earlier offset never disturbs the
    // appends.
    bool scrivi_a(std::uint64_t dove, const void* dati, std::size_t n) noexcept {
        const auto* p = static_cast<const unsigned char*>(dati);
        while (n > 0) {
            const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(dove));
            if (w < 0) {
                if (errno == EINTR) continue;
                if (!errore) errore = "scrittura del minidump non riuscita";
                return false;
            }
            p += w;
            dove += static_cast<std::uint64_t>(w);
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // Appends at the end; returns where it went.
    std::uint32_t accoda(const void* dati, std::size_t n) noexcept {
        // pos advances by n even when the write fails, so later offsets still match the layout.
        // Offsets are cut to 32 bits, the width of an RVA.
        const auto dove = static_cast<std::uint32_t>(pos);
        scrivi_a(pos, dati, n);
        pos += n;
        return dove;
    }
    // Pads with zeros to the next multiple of 8. For example, pos 37 gets 3 bytes and becomes 40,
    // and an aligned pos gets nothing.
    void allinea() noexcept {
        static const unsigned char zeri[8] = {};
        const auto resto = pos % 8;
        if (resto) accoda(zeri, 8 - resto);
    }
};

// "/proc/<pid><coda>" into `out` (64 bytes), without allocating: signal handlers use it.
void percorso_proc(char* out, pid_t pid, const char* coda) noexcept {
    // The digits are collected least significant first and then copied back reversed. Pid 1234
    // gives cifre "4321" and out "/proc/1234", followed by the tail with its terminator.
    std::memcpy(out, "/proc/", 6);
    char* p = out + 6;
    char cifre[16];
    int n = 0;
    auto v = static_cast<unsigned>(pid);
    do {
        cifre[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = cifre[--n];
    std::memcpy(p, coda, std::strlen(coda) + 1);
}

// /proc/<pid>/maps, read line by line through a fixed buffer.
struct LettoreMappe {
    int fd = -1;
    // Raw bytes from read: pieni is how many are valid and letti how many have been consumed.
    char buf[4096];
    std::size_t pieni = 0, letti = 0;
    // The current line, NUL-terminated.
    char riga[4096 + 256];

    // Resets the counters, so a reused reader starts on fresh data.
    bool apri(pid_t pid) noexcept {
        char percorso[64];
        percorso_proc(percorso, pid, "/maps");
        fd = ::open(percorso, O_RDONLY | O_CLOEXEC);
        pieni = letti = 0;
        return fd >= 0;
    }
    void chiudi() noexcept {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // The next line without its end, cut at the buffer's size; false at the end.
    bool prossima() noexcept {
        std::size_t n = 0;
        for (;;) {
            if (letti == pieni) {
                ssize_t r;
                do r = ::read(fd, buf, sizeof buf);
                while (r < 0 && errno == EINTR);
                // At end of file or on a read error, a partial last line is still returned; an
                // empty one ends the walk.
                if (r <= 0) {
                    riga[n] = '\0';
                    return n > 0;
                }
                pieni = static_cast<std::size_t>(r);
                letti = 0;
            }
            const char c = buf[letti++];
            if (c == '\n') {
                riga[n] = '\0';
                return true;
            }
            // Characters past the room are dropped, but reading goes on to the newline, so the
            // next call starts on the next line.
            if (n < sizeof riga - 1) riga[n++] = c;
        }
    }
};

// percorso points into LettoreMappe::riga, so it stays valid only until the next prossima call.
struct Mappa {
    std::uint64_t inizio = 0, fine = 0, offset = 0, inode = 0;
    bool leggibile = false;
    const char* percorso = nullptr;  // inside the reader's line
};

// Parses lowercase hex digits, the only kind maps uses, and leaves p on the first other character.
// A field with no digits gives 0.
std::uint64_t esadecimale(const char*& p) noexcept {
    std::uint64_t v = 0;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') v = v * 16 + static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
        else break;
    }
    return v;
}

// Parses "start-end perms offset dev inode path" and returns false on a separator out of place.
// Example: "7f00-7f10 r-xp 00000000 08:01 42 /lib/x.so" gives inizio 0x7f00, fine 0x7f10,
// leggibile true, offset 0, inode 42 and percorso "/lib/x.so". The path may be empty or bracketed,
// as with [stack].
bool analizza_mappa(const char* r, Mappa& m) noexcept {
    const char* p = r;
    m.inizio = esadecimale(p);
    if (*p++ != '-') return false;
    m.fine = esadecimale(p);
    if (*p++ != ' ') return false;
    m.leggibile = *p == 'r';
    while (*p && *p != ' ') ++p;  // permissions
    if (*p++ != ' ') return false;
    m.offset = esadecimale(p);
    if (*p++ != ' ') return false;
    while (*p && *p != ' ') ++p;  // device
    if (*p++ != ' ') return false;
    m.inode = 0;
    while (*p >= '0' && *p <= '9') m.inode = m.inode * 10 + static_cast<std::uint64_t>(*p++ - '0');
    while (*p == ' ') ++p;
    m.percorso = p;
    return true;
}

// Walks the file-backed mappings as modules: one module per file, from its mapping at offset 0
// to the end of the file's last consecutive mapping.
template <class F>
int per_ogni_modulo(pid_t pid, F&& f) noexcept {
    // The name is copied because the next prossima overwrites the reader's line.
    char nome[4096];  // the module being collected
    LettoreMappe lettore;
    LettoreMappe* lm = &lettore;
    if (!lm->apri(pid)) return -1;
    int conteggio = 0;
    bool aperto = false;
    std::uint64_t base = 0, fine = 0, inode = 0;
    while (lm->prossima()) {
        Mappa m;
        if (!analizza_mappa(lm->riga, m)) continue;
        const bool file = m.percorso[0] == '/';
        // A following mapping of the same file (same inode and path) only extends the open module.
        // This way a library mapped as several segments becomes one entry spanning all of them.
        if (aperto && file && m.inode == inode && std::strcmp(m.percorso, nome) == 0) {
            fine = m.fine;
            continue;
        }
        // Any other line first closes and reports the open module.
        if (aperto) {
            f(base, fine, static_cast<const char*>(nome));
            ++conteggio;
            aperto = false;
        }
        // Only a file mapping at offset 0 opens a module; segments seen without their offset-0
        // mapping are skipped. Anonymous, bracketed and inode-0 entries never open one.
        if (file && m.offset == 0 && m.inode != 0) {
            std::size_t n = std::strlen(m.percorso);
            if (n >= sizeof nome) n = sizeof nome - 1;
            std::memcpy(nome, m.percorso, n);
            nome[n] = '\0';
            base = m.inizio;
            fine = m.fine;
            inode = m.inode;
            aperto = true;
        }
    }
    if (aperto) {
        f(base, fine, static_cast<const char*>(nome));
        ++conteggio;
    }
    lm->chiudi();
    // Returns -1 only when maps cannot be opened. Each call rereads the file, so two calls may
    // count different totals.
    return conteggio;
}

// How far below a stack pointer that lies in no readable page the stack's first readable page may
// start and still be taken for its stack: the guard page of a thread, or the gap the kernel keeps
// below the main stack.
constexpr std::uint64_t DISTANZA_GUARDIA = 2 * 1024 * 1024;

// The part of a thread's stack to record for the stack pointer `sp`: from just below it (the red
// zone) up to the cap, inside its mapping. A stack that overflowed has its pointer in the guard
// page or below the stack: then the stack is taken from the first readable page above.
bool zona_stack(pid_t pid, std::uint64_t sp, std::uint64_t& inizio, std::uint64_t& fine) noexcept {
    // Mappings come in ascending address order, so the first one that reaches above sp decides.
    LettoreMappe lm;
    if (!lm.apri(pid)) return false;
    bool trovata = false;
    while (lm.prossima()) {
        Mappa m;
        // Mappings ending at or below sp cannot hold it.
        if (!analizza_mappa(lm.riga, m) || m.fine <= sp) continue;
        if (m.inizio <= sp) {
            if (!m.leggibile) continue;  // the guard page: the stack is the next mapping up
            // Example: sp 0x7ffd1234 gives 0x7ffd11b4, rounded down to 16 as 0x7ffd11b0, then
            // raised to the mapping's start if it falls below it.
            inizio = sp > ZONA_ROSSA ? sp - ZONA_ROSSA : 0;
            inizio &= ~std::uint64_t{15};
            if (inizio < m.inizio) inizio = m.inizio;
        } else {
            if (!m.leggibile) continue;
            // A readable mapping more than DISTANZA_GUARDIA above sp is not taken as this stack,
            // and the search ends with nothing found.
            if (m.inizio - sp > DISTANZA_GUARDIA) break;
            inizio = m.inizio;
        }
        // The end is capped at TETTO_STACK past the start: for a 1 MiB mapping whose inizio is its
        // base, 64 KiB are kept.
        fine = inizio + TETTO_STACK < m.fine ? inizio + TETTO_STACK : m.fine;
        trovata = true;
        break;
    }
    lm.chiudi();
    return trovata;
}

// A MINIDUMP_STRING: length in bytes, UTF-16LE text, two zero bytes.
std::uint32_t accoda_stringa(Scrittore& s, const char* utf8) noexcept {
    // UTF-16 units are buffered 256 at a time and flushed by svuota. The length field is written
    // first as 0 and patched at the end, once it is known.
    std::uint16_t unita[256];
    std::size_t n = 0;
    const auto inizio = s.pos;
    std::uint32_t lunghezza = 0;
    s.accoda(&lunghezza, 4);
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    const auto svuota = [&] {
        s.accoda(unita, n * 2);
        lunghezza += static_cast<std::uint32_t>(n * 2);
        n = 0;
    };
    while (*p) {
        char32_t c = *p;
        int seguenti = 0;
        // The lead byte sets how many continuation bytes follow. A stray continuation byte (0x80
        // to 0xBF) becomes U+FFFD.
        if (c >= 0xF0 && c < 0xF8) c &= 0x07, seguenti = 3;
        else if (c >= 0xE0) c &= 0x0F, seguenti = 2;
        else if (c >= 0xC0) c &= 0x1F, seguenti = 1;
        else if (c >= 0x80) c = 0xFFFD;
        ++p;
        for (int i = 0; i < seguenti; ++i) {
            // A missing continuation byte ends the sequence as U+FFFD without consuming the byte,
            // which is then read again as the next character.
            if ((*p & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            c = (c << 6) | (*p++ & 0x3F);
        }
        // Flushing when fewer than two slots remain always leaves room for a surrogate pair.
        if (n + 2 > 256) svuota();
        // Example: U+1F600 minus 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            unita[n++] = static_cast<std::uint16_t>(0xD800 + (c >> 10));
            unita[n++] = static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF));
        } else {
            unita[n++] = static_cast<std::uint16_t>(c);
        }
    }
    svuota();
    const std::uint16_t zero = 0;
    s.accoda(&zero, 2);
    // The length counts the text bytes without the terminator, so an empty string records 0
    // followed by the two zero bytes.
    s.scrivi_a(inizio, &lunghezza, 4);
    return static_cast<std::uint32_t>(inizio);
}

// Copies another process's memory (or this one's) into the dump; stops at the first page that
// cannot be read. Returns the bytes written.
std::uint32_t copia_memoria(Scrittore& s, pid_t pid, std::uint64_t inizio, std::uint64_t n) noexcept {
    // Reads in 8 KiB pieces with process_vm_readv, which also works on the calling pid. A partial
    // read appends what arrived, and the next piece starts where it ended.
    unsigned char blocco[8192];
    std::uint64_t copiati = 0;
    while (copiati < n) {
        const auto quanti = static_cast<std::size_t>(n - copiati < sizeof blocco ? n - copiati : sizeof blocco);
        iovec locale{blocco, quanti};
        iovec remoto{reinterpret_cast<void*>(inizio + copiati), quanti};
        const ssize_t r = ::process_vm_readv(pid, &locale, 1, &remoto, 1, 0);
        // Zero or an error ends the copy. The count then holds only the bytes actually appended,
        // and callers use it as the region's size.
        if (r <= 0) break;
        s.accoda(blocco, static_cast<std::size_t>(r));
        copiati += static_cast<std::uint64_t>(r);
    }
    return static_cast<std::uint32_t>(copiati);
}

// Facts gathered once by prepara_sistema, so that the handler only has to read them.
struct Sistema {
    std::uint8_t processori = 1;
    std::uint32_t maggiore = 0, minore = 0, build = 0;
};
// Set after sistema is filled; once it is true, prepara_sistema returns at once.
std::atomic<bool> sistema_pronto{false};
Sistema sistema;

// Read once outside any signal handler: sysconf may allocate.
void prepara_sistema() {
    if (sistema_pronto.load()) return;
    Sistema s;
    const long cpu = ::sysconf(_SC_NPROCESSORS_ONLN);
    // A count outside 1..255, including a sysconf error, becomes 255 to fit the one-byte field.
    s.processori = static_cast<std::uint8_t>(cpu > 0 && cpu < 256 ? cpu : 255);
    utsname u{};
    if (::uname(&u) == 0) {
        // A release such as "6.5.0-14-generic" gives 6, 5 and 0: each part reads digits, and the
        // walk stops at the first character that is not a dot.
        const char* p = u.release;
        std::uint32_t* parti[] = {&s.maggiore, &s.minore, &s.build};
        for (auto* parte : parti) {
            while (*p >= '0' && *p <= '9') *parte = *parte * 10 + static_cast<std::uint32_t>(*p++ - '0');
            if (*p != '.') break;
            ++p;
        }
    }
    sistema = s;
    sistema_pronto.store(true);
}

// cpuid leaf 0 gives the vendor text in ebx, edx, ecx order, and leaf 1 gives the version
// signature and feature flags.
void riempi_sistema(InfoSistema& i) noexcept {
    std::memset(&i, 0, sizeof i);
    i.architettura = ARCHITETTURA_AMD64;
    i.processori = sistema.processori;
    i.tipo_prodotto = 1;
    i.maggiore = sistema.maggiore;
    i.minore = sistema.minore;
    i.build = sistema.build;
    i.piattaforma = PIATTAFORMA_LINUX;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        i.venditore[0] = b;
        i.venditore[1] = d;
        i.venditore[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        i.versione_cpu = a;
        i.caratteristiche = d;
        // Family 0xF adds the extended family, and families 6 and 0xF put the extended model above
        // the model. Example: eax 0x000906EA gives livello 6 and revisione 0x9E0A.
        const unsigned famiglia = (a >> 8) & 0xF, modello = (a >> 4) & 0xF, passo = a & 0xF;
        i.livello = static_cast<std::uint16_t>(famiglia == 0xF ? famiglia + ((a >> 20) & 0xFF) : famiglia);
        const unsigned modello_pieno = (famiglia == 0x6 || famiglia == 0xF) ? (((a >> 16) & 0xF) << 4) + modello : modello;
        i.revisione = static_cast<std::uint16_t>((modello_pieno << 8) | passo);
    }
}

// One thread as the dump lists it.
struct RecordFilo {
    std::uint32_t tid;
    Posizione contesto;
    DescrittoreMemoria stack;
};

// A thread of another process stopped under ptrace until `rilascia`. The stop is known by the
// registers becoming readable; a thread that does not stop within two seconds, or that ended,
// is left out.
bool ferma_filo(pid_t tid) noexcept {
    // PTRACE_SEIZE attaches without stopping the thread, and PTRACE_INTERRUPT then asks for the
    // stop.
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
    if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
        ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        return false;
    }
    // 200 tries, 10 ms apart, make up the two seconds.
    for (int i = 0; i < 200; ++i) {
        int stato = 0;
        // WNOHANG keeps the check from blocking, and __WALL lets it see a traced thread that is
        // not a process child.
        const pid_t r = ::waitpid(tid, &stato, __WALL | WNOHANG);
        if (r == tid && !WIFSTOPPED(stato)) return false;  // it ended
        user_regs_struct registri{};
        // GETREGS fails while the thread still runs, so success marks the stop.
        if (::ptrace(PTRACE_GETREGS, tid, nullptr, &registri) == 0) return true;
        timespec t{0, 10'000'000};
        ::nanosleep(&t, nullptr);
    }
    ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return false;
}

// Detaching lets the thread run on.
void rilascia(pid_t tid) noexcept { ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr); }

// The AMD64 CONTEXT of a stopped thread; false when its registers cannot be read.
bool contesto_da_ptrace(pid_t tid, unsigned char* ctx, std::uint64_t& sp) noexcept {
    user_regs_struct r{};
    if (::ptrace(PTRACE_GETREGS, tid, nullptr, &r) != 0) return false;
    // Fields that no register fills stay zero.
    std::memset(ctx, 0, BYTE_CONTESTO_AMD64);
    metti<std::uint32_t>(ctx, CTX_FLAG, CONTEXT_AMD64_FULL);
    metti<std::uint16_t>(ctx, CTX_CS, static_cast<std::uint16_t>(r.cs));
    metti<std::uint16_t>(ctx, CTX_DS, static_cast<std::uint16_t>(r.ds));
    metti<std::uint16_t>(ctx, CTX_ES, static_cast<std::uint16_t>(r.es));
    metti<std::uint16_t>(ctx, CTX_FS, static_cast<std::uint16_t>(r.fs));
    metti<std::uint16_t>(ctx, CTX_GS, static_cast<std::uint16_t>(r.gs));
    metti<std::uint16_t>(ctx, CTX_SS, static_cast<std::uint16_t>(r.ss));
    metti<std::uint32_t>(ctx, CTX_EFLAGS, static_cast<std::uint32_t>(r.eflags));
    // The CONTEXT order, 8 bytes each from CTX_RAX; it matches da_segnale.
    const unsigned long long ordine[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi,
                                         r.r8,  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
    for (std::size_t i = 0; i < std::size(ordine); ++i) metti<std::uint64_t>(ctx, CTX_RAX + i * 8, ordine[i]);
    metti<std::uint64_t>(ctx, CTX_RIP, r.rip);
    user_fpregs_struct f{};
    static_assert(sizeof f == 512);
    // The 512-byte FXSAVE area is copied as it is. If it cannot be read, the float state stays
    // zero while the integer context still counts.
    if (::ptrace(PTRACE_GETFPREGS, tid, nullptr, &f) == 0) {
        std::memcpy(ctx + CTX_FLTSAVE, &f, 512);
        metti<std::uint32_t>(ctx, CTX_MXCSR, f.mxcsr);
    }
    sp = r.rsp;
    return true;
}

// A thread's stack for the stack pointer `sp`, appended to the dump.
DescrittoreMemoria accoda_stack(Scrittore& s, pid_t pid, std::uint64_t sp) noexcept {
    // With no stack pointer or no matching mapping, the descriptor is empty and the memory list
    // leaves it out.
    std::uint64_t inizio = 0, fine = 0;
    if (!sp || !zona_stack(pid, sp, inizio, fine)) return {};
    // Aligning on both sides puts the region and the next record on 8 bytes. An empty copy records
    // RVA 0.
    s.allinea();
    const auto rva = static_cast<std::uint32_t>(s.pos);
    const auto byte = copia_memoria(s, pid, inizio, fine - inizio);
    s.allinea();
    return {inizio, {byte, byte ? rva : 0}};
}

// The thread ids of `pid` but `salta`, through /proc/<pid>/task and nothing that allocates.
std::size_t fili_del_processo(pid_t pid, pid_t salta, pid_t* tid, std::size_t posti) noexcept {
    char percorso[64];
    percorso_proc(percorso, pid, "/task");
    const int fd = ::open(percorso, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t quanti = 0;
    alignas(8) char buf[4096];
    for (;;) {
        // Calling getdents64 directly avoids the C library's directory stream.
        const long r = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (r <= 0) break;
        for (long o = 0; o < r;) {
            std::uint16_t lunghezza = 0;
            // Each linux_dirent64 record holds its length at byte 16 and its name from byte 19,
            // after the 8-byte inode, the 8-byte offset, the length and a 1-byte type.
            std::memcpy(&lunghezza, buf + o + 16, 2);
            const char* nome = buf + o + 19;
            pid_t t = 0;
            // Only all-digit names count, which drops "." and "..". Ids past posti are dropped
            // too, so at most posti are returned.
            bool numero = *nome != '\0';
            for (const char* c = nome; *c; ++c) {
                if (*c < '0' || *c > '9') numero = false;
                else t = t * 10 + (*c - '0');
            }
            if (numero && t != salta && quanti < posti) tid[quanti++] = t;
            o += lunghezza;
        }
    }
    ::close(fd);
    return quanti;
}

// The dump of `pid` (this process or another) with the crash context. With `fili` (room for
// `posti` threads) every other thread of `pid` is stopped under ptrace and recorded too;
// `altri` is the room for their ids. Returns nullptr on success.
const char* scrivi_dump(int fd, pid_t pid, const ContestoCrash& c, RecordFilo* fili = nullptr, pid_t* altri = nullptr,
                        std::size_t posti = 0) noexcept {
    Scrittore s{fd};
    // The header and directory are reserved at the front and written last, once every stream's
    // position is known.
    s.pos = sizeof(Intestazione) + NUMERO_FLUSSI * sizeof(Directory);
    s.allinea();
    Directory directory[NUMERO_FLUSSI] = {};

    // System information and its (empty) service-pack text.
    InfoSistema info;
    riempi_sistema(info);
    // The record is appended now and rewritten in place once the offset of the service-pack string
    // is known.
    const auto rva_sistema = s.accoda(&info, sizeof info);
    info.rva_csd = accoda_stringa(s, "");
    s.scrivi_a(rva_sistema, &info, sizeof info);
    directory[0] = {FLUSSO_SISTEMA, {sizeof info, rva_sistema}};
    s.allinea();

    // The crashing thread's registers and stack.
    const auto rva_contesto = s.accoda(c.contesto_cpu, sizeof c.contesto_cpu);
    // Without registers the context size is 0 and no stack is recorded for the crashing thread,
    // though the context bytes are still written.
    const Posizione contesto{c.ha_registri ? static_cast<std::uint32_t>(sizeof c.contesto_cpu) : 0, rva_contesto};
    RecordFilo primo{c.tid, contesto, c.ha_registri ? accoda_stack(s, pid, c.puntatore_stack) : DescrittoreMemoria{}};
    s.allinea();

    // The other threads, each stopped while its registers and stack are read.
    std::size_t n_fili = 0;
    // posti > 1 keeps one slot for the crashing thread, which fili_del_processo skips, so at most
    // posti-1 others are listed.
    if (fili && altri && posti > 1) {
        const std::size_t trovati = fili_del_processo(pid, static_cast<pid_t>(c.tid), altri, posti - 1);
        std::size_t fermi = 0;
        // Threads that stop are packed to the front of altri. All of them are stopped before any
        // is read, so none runs while another's stack is copied.
        for (std::size_t i = 0; i < trovati; ++i)
            if (ferma_filo(altri[i])) altri[fermi++] = altri[i];
        unsigned char ctx[BYTE_CONTESTO_AMD64];
        for (std::size_t i = 0; i < fermi; ++i) {
            std::uint64_t sp = 0;
            // A thread whose registers cannot be read is left out of the list, but it is still
            // released below.
            if (!contesto_da_ptrace(altri[i], ctx, sp)) continue;
            RecordFilo& r = fili[n_fili++];
            r.tid = static_cast<std::uint32_t>(altri[i]);
            r.contesto = {BYTE_CONTESTO_AMD64, s.accoda(ctx, sizeof ctx)};
            r.stack = accoda_stack(s, pid, sp);
        }
        // Every thread that was stopped is released, whatever happened while reading it.
        for (std::size_t i = 0; i < fermi; ++i) rilascia(altri[i]);
    }

    // The thread list: the crashing thread first.
    const auto n_thread = static_cast<std::uint32_t>(1 + n_fili);
    // The count is 1 plus the threads that were read. For example, with 3 others the stream is 4 +
    // 4*48 = 196 bytes.
    const auto rva_thread = s.accoda(&n_thread, 4);
    const auto scrivi_thread = [&](const RecordFilo& r) {
        Thread t{};
        t.id = r.tid;
        t.stack = r.stack;
        t.contesto = r.contesto;
        s.accoda(&t, sizeof t);
    };
    scrivi_thread(primo);
    for (std::size_t i = 0; i < n_fili; ++i) scrivi_thread(fili[i]);
    directory[1] = {FLUSSO_THREAD, {static_cast<std::uint32_t>(4 + n_thread * sizeof(Thread)), rva_thread}};

    // The memory list: every stack that has bytes.
    std::uint32_t regioni = primo.stack.dove.byte ? 1 : 0;
    for (std::size_t i = 0; i < n_fili; ++i)
        if (fili[i].stack.dove.byte) ++regioni;
    // Only stacks with bytes are listed, in the same order as the thread list, so regioni has to
    // be counted first.
    const auto rva_memoria = s.accoda(&regioni, 4);
    if (primo.stack.dove.byte) s.accoda(&primo.stack, sizeof primo.stack);
    for (std::size_t i = 0; i < n_fili; ++i)
        if (fili[i].stack.dove.byte) s.accoda(&fili[i].stack, sizeof fili[i].stack);
    directory[2] = {FLUSSO_MEMORIA, {static_cast<std::uint32_t>(4 + regioni * sizeof(DescrittoreMemoria)), rva_memoria}};
    s.allinea();

    FlussoEccezione e{};
    e.thread = c.tid;
    e.eccezione.codice = c.codice;
    e.eccezione.indirizzo = c.indirizzo_eccezione;
    // For access violations, the two parameters are the access kind from da_segnale and the
    // faulting data address.
    if (c.codice == ACCESS_VIOLATION) {
        e.eccezione.parametri = 2;
        e.eccezione.informazioni[0] = c.tipo_accesso;
        e.eccezione.informazioni[1] = c.indirizzo_dati;
    }
    e.contesto = contesto;
    const auto rva_eccezione = s.accoda(&e, sizeof e);
    directory[3] = {FLUSSO_ECCEZIONE, {sizeof e, rva_eccezione}};
    s.allinea();

    // Modules: count first, then the entries with their names after them.
    const int n = per_ogni_modulo(pid, [](std::uint64_t, std::uint64_t, const char*) {});
    // A failed maps read counts as 0 modules, which writes an empty module stream.
    const std::uint32_t moduli = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    const auto rva_moduli = s.accoda(&moduli, 4);
    const auto byte_moduli = static_cast<std::uint32_t>(4 + moduli * sizeof(Modulo));
    // pos jumps past the entry table, so each name is appended after it while its entry is written
    // into its slot with scrivi_a.
    s.pos = rva_moduli + byte_moduli;
    std::uint32_t indice = 0;
    if (moduli) {
        per_ogni_modulo(pid, [&](std::uint64_t base, std::uint64_t fine, const char* nome) {
            // A second walk that finds more modules than the first one counted writes no entries
            // beyond that count.
            if (indice >= moduli) return;
            Modulo m{};
            m.base = base;
            m.dimensione = static_cast<std::uint32_t>(fine - base);
            m.rva_nome = accoda_stringa(s, nome);
            s.scrivi_a(rva_moduli + 4 + indice * sizeof(Modulo), &m, sizeof m);
            ++indice;
        });
    }
    directory[4] = {FLUSSO_MODULI, {byte_moduli, rva_moduli}};

    // Written last, with the offsets found above. An earlier failed write has kept its message in
    // s.errore.
    s.scrivi_a(sizeof(Intestazione), directory, sizeof directory);
    const Intestazione h{FIRMA_MDMP, VERSIONE_MDMP, NUMERO_FLUSSI, sizeof(Intestazione), 0, data_adesso(), 0};
    s.scrivi_a(0, &h, sizeof h);
    // A maps failure is reported only when no write failed first, and only after the dump has been
    // written with an empty module list.
    if (!s.errore && n < 0) return "non riesco a leggere le mappe del processo";
    return s.errore;
}

}  // namespace

// SIGFPE is split by si_code into integer division by zero or an invalid float operation. SIGABRT
// and any signal not listed give FATAL_APP_EXIT.
std::uint32_t codice_eccezione(int segnale, int si_code) {
    switch (segnale) {
        case SIGSEGV:
        case SIGBUS: return ACCESS_VIOLATION;
        case SIGILL: return ILLEGAL_INSTRUCTION;
        case SIGFPE: return si_code == FPE_INTDIV ? INTEGER_DIVIDE_BY_ZERO : FLOAT_INVALID_OPERATION;
        case SIGTRAP: return BREAKPOINT;
        case SIGABRT: return FATAL_APP_EXIT;
        default: return FATAL_APP_EXIT;
    }
}

// Fills c using only fixed buffers, so it can run inside the handler. Without a ucontext,
// ha_registri stays 0, and scrivi_dump then records neither a context size nor a stack.
void da_segnale(ContestoCrash& c, int segnale, const siginfo_t* info, const void* uc) noexcept {
    c = ContestoCrash{};
    c.segnale = segnale;
    c.codice = codice_eccezione(segnale, info ? info->si_code : 0);
    c.pid = static_cast<std::uint32_t>(::getpid());
    c.tid = static_cast<std::uint32_t>(tid_corrente());
    // si_addr gives the faulting data address only for SIGSEGV and SIGBUS.
    if (info && (segnale == SIGSEGV || segnale == SIGBUS)) c.indirizzo_dati = reinterpret_cast<std::uint64_t>(info->si_addr);
    if (!uc) return;
    const auto* u = static_cast<const ucontext_t*>(uc);
    const auto& g = u->uc_mcontext.gregs;
    unsigned char* ctx = c.contesto_cpu;
    metti<std::uint32_t>(ctx, CTX_FLAG, CONTEXT_AMD64_FULL);
    // The signal context packs cs, gs, fs and ss into 16-bit fields of one register slot. It holds
    // no ds or es, so those are written as 0.
    const auto csgsfs = static_cast<std::uint64_t>(g[REG_CSGSFS]);
    metti<std::uint16_t>(ctx, CTX_CS, static_cast<std::uint16_t>(csgsfs & 0xFFFF));
    metti<std::uint16_t>(ctx, CTX_GS, static_cast<std::uint16_t>((csgsfs >> 16) & 0xFFFF));
    metti<std::uint16_t>(ctx, CTX_FS, static_cast<std::uint16_t>((csgsfs >> 32) & 0xFFFF));
    metti<std::uint16_t>(ctx, CTX_SS, static_cast<std::uint16_t>((csgsfs >> 48) & 0xFFFF));
    metti<std::uint16_t>(ctx, CTX_DS, 0);
    metti<std::uint16_t>(ctx, CTX_ES, 0);
    metti<std::uint32_t>(ctx, CTX_EFLAGS, static_cast<std::uint32_t>(g[REG_EFL]));
    // Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8..R15, then Rip: the CONTEXT's order.
    const int ordine[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                          REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (std::size_t i = 0; i < std::size(ordine); ++i)
        metti<std::uint64_t>(ctx, CTX_RAX + i * 8, static_cast<std::uint64_t>(g[ordine[i]]));
    metti<std::uint64_t>(ctx, CTX_RIP, static_cast<std::uint64_t>(g[REG_RIP]));
    // fpregs may be null when no floating-point state was saved; the float area then stays zero.
    if (u->uc_mcontext.fpregs) {
        std::memcpy(ctx + CTX_FLTSAVE, u->uc_mcontext.fpregs, 512);
        metti<std::uint32_t>(ctx, CTX_MXCSR, u->uc_mcontext.fpregs->mxcsr);
    }
    c.ha_registri = 1;
    c.indirizzo_eccezione = static_cast<std::uint64_t>(g[REG_RIP]);
    c.puntatore_stack = static_cast<std::uint64_t>(g[REG_RSP]);
    const auto err = static_cast<std::uint64_t>(g[REG_ERR]);
    // In the x86 page-fault error code, bit 0x10 marks an instruction fetch and bit 0x2 a write.
    // They become 8 and 1 in the exception's first parameter, and anything else becomes 0, a read.
    c.tipo_accesso = (err & 0x10) ? 8 : (err & 0x2) ? 1 : 0;
}

namespace {

// Room for the threads of this process's own dump, outside any stack; only the helper process
// writes it, in its own copy of the memory.
constexpr std::size_t POSTI_FILI = 1024;
RecordFilo fili_propri[POSTI_FILI];
pid_t altri_propri[POSTI_FILI];

// The dump of `pid` with every thread. The threads are stopped and read by a helper, a copy of
// this process made with the raw system call (the C library's fork is not for signal handlers,
// and a process cannot trace its own threads): being the tracer, only the helper is told of the
// stops, never whoever waits for `pid` as its parent. Without the helper, the dump holds the
// crashing thread alone.
const char* scrivi_con_aiutante(int fd, pid_t pid, const ContestoCrash& c, RecordFilo* fili, pid_t* altri,
                                std::size_t posti) noexcept {
    int tubo[2];
    // The pipe holds the helper back until the parent has named it as tracer.
    if (::pipe2(tubo, O_CLOEXEC) == 0) {
        // clone with only SIGCHLD acts like fork: the child has a copy of memory and descriptors,
        // and the parent gets SIGCHLD when it ends.
        const long aiutante = ::syscall(SYS_clone, SIGCHLD, 0, nullptr, nullptr, 0);
        if (aiutante == 0) {
            // A fault of the helper ends the helper: the copied handler would wait for the crash
            // already in progress, for ever.
            for (const int segnale : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) {
                struct sigaction predefinita {};
                predefinita.sa_handler = SIG_DFL;
                ::sigaction(segnale, &predefinita, nullptr);
            }
            ::close(tubo[1]);
            char via = 0;
            // read returns when the parent writes its byte, or at end of file if the parent's end
            // is closed.
            while (::read(tubo[0], &via, 1) < 0 && errno == EINTR) {
            }
            // The helper writes through fd, the open file it shares with the parent, and reports
            // through its exit status.
            const char* errore = scrivi_dump(fd, pid, c, fili, altri, posti);
            ::syscall(SYS_exit_group, errore ? 1 : 0);
        }
        ::close(tubo[0]);
        // A failed clone (-1) goes to the else branch, and the dump is written without the helper.
        if (aiutante > 0) {
            // Where the system lets only a declared tracer in, this process declares its helper.
            if (pid == ::getpid()) ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(aiutante), 0, 0, 0);
            (void)!::write(tubo[1], "x", 1);
            ::close(tubo[1]);
            // Each thread is given two seconds to stop; a helper still at work after a minute is
            // stuck, and the dump is written without it.
            int stato = 0;
            pid_t r = 0;
            // 6000 checks, 10 ms apart, make up the one-minute limit.
            for (int i = 0; i < 6000 && r == 0; ++i) {
                r = ::waitpid(static_cast<pid_t>(aiutante), &stato, __WALL | WNOHANG);
                if (r < 0 && errno == EINTR) r = 0;
                if (r == 0) {
                    timespec t{0, 10'000'000};
                    ::nanosleep(&t, nullptr);
                }
            }
            // A killed helper is reaped so that no zombie remains, and stato is set so that the
            // success check below fails.
            if (r == 0) {
                ::kill(static_cast<pid_t>(aiutante), SIGKILL);
                while (::waitpid(static_cast<pid_t>(aiutante), &stato, __WALL) < 0 && errno == EINTR) {
                }
                stato = -1;
            }
            // Only a clean zero exit counts as success. Otherwise the file is emptied, and
            // pwrite's explicit offsets let the single-thread dump below write over it from the
            // start.
            if (r > 0 && WIFEXITED(stato) && WEXITSTATUS(stato) == 0) return nullptr;
            (void)!::ftruncate(fd, 0);
        } else {
            ::close(tubo[1]);
        }
    }
    // Also reached when the pipe or the clone fails: the dump then holds the crashing thread
    // alone.
    return scrivi_dump(fd, pid, c);
}

}  // namespace

// Uses the static arrays, so nothing is allocated in the handler. The system facts must already be
// cached, as installa_gestore does.
const char* scrivi_proprio(int fd, const ContestoCrash& c) noexcept {
    return scrivi_con_aiutante(fd, ::getpid(), c, fili_propri, altri_propri, POSTI_FILI);
}

// Runs outside any handler, so it may allocate and cache the system facts. A returned message
// becomes the error.
Risultato<void> scrivi_di_altro(int fd, const ContestoCrash& c) {
    prepara_sistema();
    std::vector<RecordFilo> fili(POSTI_FILI);
    std::vector<pid_t> altri(POSTI_FILI);
    if (const char* errore =
            scrivi_con_aiutante(fd, static_cast<pid_t>(c.pid), c, fili.data(), altri.data(), POSTI_FILI))
        return fallisce(errore);
    return {};
}

// ---- In-process crash handler ------------------------------------------------------------

namespace {

// The signals the handler takes over; precedenti keeps each one's previous action at the same
// index.
constexpr int SEGNALI[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::size_t BYTE_STACK_ALTERNATIVO = 256 * 1024;

struct StatoGestore {
    // exchange makes checking and setting a single step, so a second installation is refused.
    std::atomic<bool> installato{false};
    SuCrash su_crash = nullptr;
    void* dati = nullptr;
    struct sigaction precedenti[std::size(SEGNALI)] = {};
    void* stack_alternativo = nullptr;
    // The tid of the thread writing the dump, or 0 while none is. Only the first faulting thread
    // wins the compare-exchange.
    std::atomic<pid_t> in_corso{0};
    // Set once the callback returns; it releases threads that faulted in the meantime.
    std::atomic<bool> finito{false};
    // Once set, the next SIGABRT skips the dump.
    std::atomic<bool> salta_abort{false};
};
StatoGestore stato;

// Puts back every previous action, so a signal then reaches whatever handled it before
// installa_gestore.
void ripristina() noexcept {
    for (std::size_t i = 0; i < std::size(SEGNALI); ++i) ::sigaction(SEGNALI[i], &stato.precedenti[i], nullptr);
}

// Signals that do not repeat by themselves are sent again; a fault repeats when the handler
// returns, and then meets the previous handler.
void rilancia(int segnale, const siginfo_t* info) noexcept {
    // si_code <= 0 marks a signal sent by a process, such as kill, raise or tgkill, rather than
    // one raised by a fault. Such signals, SIGABRT and SIGTRAP are sent again to this thread. They
    // stay blocked until the handler returns and then meet the restored action.
    if (!info || info->si_code <= 0 || segnale == SIGABRT || segnale == SIGTRAP)
        ::syscall(SYS_tgkill, ::getpid(), tid_corrente(), segnale);
}

// Runs on the alternate stack with all six signals blocked.
void gestore_segnale(int segnale, siginfo_t* info, void* uc) {
    if (segnale == SIGABRT && stato.salta_abort.load()) {
        ripristina();
        rilancia(segnale, info);
        return;
    }
    const pid_t io = tid_corrente();
    pid_t nessuno = 0;
    // The first faulting thread claims the dump. The claiming thread seen again skips the wait and
    // goes straight to the previous handler.
    if (!stato.in_corso.compare_exchange_strong(nessuno, io)) {
        if (nessuno != io) {
            // Another thread is writing its dump: this one waits for the end with it.
            while (!stato.finito.load()) {
                // Checks finito every 10 ms, with no time limit.
                timespec t{0, 10'000'000};
                ::nanosleep(&t, nullptr);
            }
        }
        ripristina();
        rilancia(segnale, info);
        return;
    }
    ContestoCrash c;
    da_segnale(c, segnale, info, uc);
    // The callback gets the context together with the dati given to installa_gestore.
    if (stato.su_crash) stato.su_crash(c, stato.dati);
    stato.finito.store(true);
    ripristina();
    rilancia(segnale, info);
}

// The alternate stack of a thread other than the one that installs the handler: without one a
// stack overflow there would find no stack to run the handler on, and leave nothing.
struct StackDelFilo {
    void* base = nullptr;
    // If mmap or sigaltstack fails, the thread runs without an alternate stack and base stays
    // null, so the destructor does nothing.
    StackDelFilo() {
        void* p = ::mmap(nullptr, BYTE_STACK_ALTERNATIVO, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        stack_t ss{};
        ss.ss_sp = p;
        ss.ss_size = BYTE_STACK_ALTERNATIVO;
        if (::sigaltstack(&ss, nullptr) != 0) {
            ::munmap(p, BYTE_STACK_ALTERNATIVO);
            return;
        }
        base = p;
    }
    // The alternate stack is disabled before it is unmapped, so the thread never keeps a signal
    // stack that points at freed memory.
    ~StackDelFilo() {
        if (!base) return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        ::sigaltstack(&ss, nullptr);
        ::munmap(base, BYTE_STACK_ALTERNATIVO);
    }
};

// Carries the real routine and argument on the heap from the wrapper to avvia_con_stack; the new
// thread frees it.
struct AvvioFilo {
    void* (*funzione)(void*);
    void* argomento;
};

// Copies and frees the start record first. The thread_local is built when control reaches it, so
// the alternate stack is in place before the real routine starts.
void* avvia_con_stack(void* p) {
    const AvvioFilo avvio = *static_cast<AvvioFilo*>(p);
    delete static_cast<AvvioFilo*>(p);
    thread_local StackDelFilo stack;  // freed when the thread ends, however it ends
    (void)stack.base;
    return avvio.funzione(avvio.argomento);
}

}  // namespace

}  // namespace piattaforma::minidump

// Every thread the process starts (its own, its libraries') gets an alternate stack for the
// crash handler: thread creation passes through here on its way to the C library.
extern "C" int pthread_create(pthread_t* filo, const pthread_attr_t* attributi, void* (*funzione)(void*), void* argomento) {
    using Vera = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the next pthread_create after this one. It is looked up once, on the first
    // call.
    static const Vera vera = reinterpret_cast<Vera>(::dlsym(RTLD_NEXT, "pthread_create"));
    // Without it no thread can start; EAGAIN is pthread_create's error for a lack of resources.
    if (!vera) return EAGAIN;
    auto* avvio = new (std::nothrow) piattaforma::minidump::AvvioFilo{funzione, argomento};
    // If the record cannot be allocated, the thread still starts, only without an alternate stack.
    if (!avvio) return vera(filo, attributi, funzione, argomento);
    const int r = vera(filo, attributi, &piattaforma::minidump::avvia_con_stack, avvio);
    // On failure the thread never ran, so the record is freed here; on success the thread frees
    // it.
    if (r != 0) delete avvio;
    return r;
}

namespace piattaforma::minidump {

// Caches the system facts and gives the calling thread its alternate stack; other threads get
// theirs through the pthread_create wrapper. It then installs the handler for all six signals. If
// any sigaction fails, the ones already replaced are put back and installato is cleared.
Risultato<void> installa_gestore(SuCrash su_crash, void* dati) {
    if (stato.installato.exchange(true)) return fallisce("il gestore dei crash è già installato in questo processo");
    prepara_sistema();
    stato.su_crash = su_crash;
    stato.dati = dati;
    stato.in_corso.store(0);
    stato.finito.store(false);
    // The mapping is kept across rimuovi_gestore and reused on the next installation.
    if (!stato.stack_alternativo) {
        void* p = ::mmap(nullptr, BYTE_STACK_ALTERNATIVO, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) stato.stack_alternativo = p;
    }
    if (stato.stack_alternativo) {
        stack_t ss{};
        ss.ss_sp = stato.stack_alternativo;
        ss.ss_size = BYTE_STACK_ALTERNATIVO;
        ::sigaltstack(&ss, nullptr);
    }
    struct sigaction sa {};
    sa.sa_sigaction = &gestore_segnale;
    // SA_ONSTACK runs the handler on the alternate stack, so that a stack overflow can still be
    // handled.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // All six signals are blocked while the handler runs, so another one in the same thread waits
    // until the previous actions are back.
    for (int s : SEGNALI) sigaddset(&sa.sa_mask, s);
    for (std::size_t i = 0; i < std::size(SEGNALI); ++i) {
        if (::sigaction(SEGNALI[i], &sa, &stato.precedenti[i]) != 0) {
            const int e = errno;
            for (std::size_t j = 0; j < i; ++j) ::sigaction(SEGNALI[j], &stato.precedenti[j], nullptr);
            stato.installato.store(false);
            return std::unexpected(comune::errore_da_errno(e));
        }
    }
    return {};
}

// Restores the previous actions only; the alternate stack and the callback stay as they are.
void rimuovi_gestore() {
    if (!stato.installato.load()) return;
    ripristina();
    stato.installato.store(false);
}

// After this, a SIGABRT restores the previous handlers and is sent again without a dump.
void salta_prossimo_abort() noexcept { stato.salta_abort.store(true); }

// ---- Socket framing ----------------------------------------------------------------------

namespace {

// Clients send messages, keep-alives and dump requests; the server answers each dump request with
// an empty RISPOSTA_DUMP frame.
enum TipoTrama : std::uint32_t { MESSAGGIO = 1, RICHIESTA_DUMP = 2, TIENI_VIVO = 3, RISPOSTA_DUMP = 4 };
// A 12-byte header in host byte order, followed by lunghezza bytes of body.
struct Trama {
    std::uint32_t tipo;
    std::uint32_t kind;
    std::uint32_t lunghezza;
};
static_assert(sizeof(Trama) == 12);
// A larger body makes the server drop the client and the client refuse to send.
constexpr std::uint32_t TETTO_MESSAGGIO = 1024 * 1024;

// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. Partial sends go on, and
// EINTR is retried.
bool manda_tutto(int fd, const void* dati, std::size_t n) noexcept {
    const auto* p = static_cast<const char*>(dati);
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

Errore errore_socket(int e, std::string etichetta) { return comune::errore_da_errno(e).contesto(std::move(etichetta)); }

// True when /proc/<pid>/task/<tid> exists, that is, when tid is currently a thread of pid.
bool thread_del_processo(pid_t pid, std::uint32_t tid) {
    struct stat st {};
    return ::stat(fmt::format("/proc/{}/task/{}", pid, tid).c_str(), &st) == 0;
}

// Who a process is now: its real, effective and saved uids and its start time (clock ticks
// after boot), which a pid taken again by another process does not share.
struct IdentitaProcesso {
    uid_t reale, effettivo, salvato;
    std::uint64_t avvio;
};

// /proc/<pid>/status and stat are a few kilobytes.
constexpr std::size_t LIMITE_FILE_PROC = 64 * 1024;

std::optional<IdentitaProcesso> identita_processo(pid_t pid) {
    IdentitaProcesso id{};
    // A process gone meanwhile has no identity.
    const auto testo_status = file::leggi_di_sistema(fmt::format("/proc/{}/status", pid), LIMITE_FILE_PROC);
    const auto testo_stat = file::leggi_di_sistema(fmt::format("/proc/{}/stat", pid), LIMITE_FILE_PROC);
    if (!testo_status || !testo_stat) return std::nullopt;
    std::istringstream status(*testo_status);
    bool uid_letti = false;
    for (std::string riga; std::getline(status, riga);) {
        if (!riga.starts_with("Uid:")) continue;
        // The Uid line holds the real, effective, saved and filesystem uids; the first three are
        // read.
        std::istringstream campi(riga.substr(4));
        uid_letti = static_cast<bool>(campi >> id.reale >> id.effettivo >> id.salvato);
        break;
    }
    const std::string& testo = *testo_stat;
    // The name in parentheses may hold anything: the fields start after the last ')'.
    const auto chiusa = testo.rfind(')');
    if (!uid_letti || chiusa == std::string::npos) return std::nullopt;
    std::istringstream campi(testo.substr(chiusa + 1));
    std::string campo;
    // After the last ')' the first token is field 3, so counting from 3 reaches field 22. Example:
    // "12 (a b) S 1 ..." gives "S" as field 3.
    for (int n = 3; n <= 22 && campi >> campo; ++n)  // the start time is field 22
        if (n == 22) return std::from_chars(campo.data(), campo.data() + campo.size(), id.avvio).ec == std::errc{}
                                ? std::optional(id) : std::nullopt;
    return std::nullopt;
}

struct Cliente {
    int fd;
    // Chosen by the server, counting up from 1; the gestore callbacks identify the client by it.
    std::uint64_t id;
    // pid and uid come from SO_PEERCRED at accept.
    pid_t pid;
    uid_t uid;
    // Bytes received but not yet parsed into whole frames.
    std::string buffer;
    // When data last arrived. Any frame refreshes it, keep-alives included, and the silence
    // timeout is measured from it.
    std::chrono::steady_clock::time_point ultimo;
    std::optional<IdentitaProcesso> al_collegamento;  // the peer as it was when it connected
};

}  // namespace

// Removes any file at the path before bind, which fails on an existing path. The socket is
// non-blocking so that accept4 can drain the backlog, and the eventfd lets sveglia wake esegui's
// poll.
Risultato<std::unique_ptr<ServerMinidump>> ServerMinidump::crea(const std::filesystem::path& socket) {
    prepara_sistema();
    sockaddr_un indirizzo{};
    indirizzo.sun_family = AF_UNIX;
    const auto testo = socket.string();
    // sun_path must also hold the terminator, so a path of exactly its size is refused.
    if (testo.size() >= sizeof indirizzo.sun_path) return fallisce("percorso del socket troppo lungo");
    std::memcpy(indirizzo.sun_path, testo.c_str(), testo.size() + 1);
    ::unlink(testo.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errore_socket(errno, "creo il socket"));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&indirizzo), sizeof indirizzo) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(errore_socket(e, "bind"));
    }
    if (::listen(fd, 16) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(testo.c_str());
        return std::unexpected(errore_socket(e, "listen"));
    }
    const int sveglia = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sveglia < 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(testo.c_str());
        return std::unexpected(errore_socket(e, "eventfd"));
    }
    return std::unique_ptr<ServerMinidump>(new ServerMinidump(fd, sveglia, socket));
}

// Also removes the path, so that a later server can bind it again.
ServerMinidump::~ServerMinidump() {
    ::close(fd_);
    ::close(sveglia_);
    ::unlink(percorso_.c_str());
}

// Adding to the eventfd makes esegui's poll return, so that fermo is checked again.
void ServerMinidump::sveglia() {
    const std::uint64_t uno = 1;
    (void)!::write(sveglia_, &uno, sizeof uno);
}

// Serves clients on one thread until fermo is seen true after a wake. Each round reads all data
// from the ready clients and handles whole frames. It then accepts new connections and drops
// clients that have been silent longer than silenzio. Dump requests are served inline, so other
// clients wait while a dump is written.
Risultato<void> ServerMinidump::esegui(GestoreServer& gestore, const std::atomic<bool>& fermo,
                                       std::chrono::milliseconds silenzio) {
    std::vector<Cliente> clienti;
    std::uint64_t prossimo_id = 1;
    // Closes and removes the client, then reports its id; erase shifts the later entries down one
    // place.
    const auto chiudi = [&](std::size_t i) {
        ::close(clienti[i].fd);
        const auto id = clienti[i].id;
        clienti.erase(clienti.begin() + static_cast<std::ptrdiff_t>(i));
        gestore.su_scollegato(id);
    };
    // Closes the remaining clients' sockets however esegui returns, a poll error included.
    struct Chiusura {
        std::vector<Cliente>& c;
        ~Chiusura() {
            for (auto& x : c) ::close(x.fd);
        }
    } chiusura{clienti};

    // A dump is served only for the connected peer itself. Its pid must be the one seen at
    // connect, the tid must belong to it, and its start time must be the same as at connect, so a
    // reused pid fails. Its real, effective and saved uids must all equal the uid seen at connect.
    const auto servi_richiesta = [&](Cliente& cl, const ContestoCrash& c) {
        std::optional<Errore> rifiuto;
        if (static_cast<pid_t>(c.pid) != cl.pid)
            rifiuto = Errore(fmt::format("il client con pid {} chiede il dump del processo {}: rifiutato", cl.pid, c.pid));
        else if (!thread_del_processo(cl.pid, c.tid))
            rifiuto = Errore(fmt::format("il thread {} non è del processo {}: rifiutato", c.tid, cl.pid));
        else if (const auto ora = identita_processo(cl.pid);
                 !ora || !cl.al_collegamento || ora->avvio != cl.al_collegamento->avvio)
            rifiuto = Errore(fmt::format("il processo {} non è più quello che si è collegato: rifiutato", cl.pid));
        else if (ora->reale != cl.uid || ora->effettivo != cl.uid || ora->salvato != cl.uid)
            // A peer that ran a setuid program, or changed its ids since: its memory is not its own to give.
            rifiuto = Errore(fmt::format("il processo {} non ha più gli uid del client ({}): rifiutato", cl.pid, cl.uid));
        if (rifiuto) {
            gestore.su_minidump_creato(cl.id, std::unexpected(std::move(*rifiuto)));
            return;
        }
        // With no file from the gestore, the request ends here; the client still gets its reply
        // frame.
        auto file = gestore.crea_file_minidump(cl.id);
        if (!file) return;
        auto scritto = scrivi_di_altro(file->fd, c);
        // On failure the server closes the file; on success the file passes to the gestore.
        if (!scritto) {
            ::close(file->fd);
            gestore.su_minidump_creato(cl.id, std::unexpected(std::move(scritto.error())));
            return;
        }
        gestore.su_minidump_creato(cl.id, std::move(*file));
    };

    // Whole frames of one client; false when the client must go.
    const auto elabora = [&](Cliente& cl) -> bool {
        for (;;) {
            if (cl.buffer.size() < sizeof(Trama)) return true;
            Trama t;
            std::memcpy(&t, cl.buffer.data(), sizeof t);
            // The length is checked before waiting for the body, so a header that claims too much
            // drops the client at once instead of buffering.
            if (t.lunghezza > TETTO_MESSAGGIO) return false;
            if (cl.buffer.size() < sizeof t + t.lunghezza) return true;
            std::string corpo = cl.buffer.substr(sizeof t, t.lunghezza);
            cl.buffer.erase(0, sizeof t + t.lunghezza);
            switch (t.tipo) {
                case MESSAGGIO: gestore.su_messaggio(cl.id, t.kind, std::move(corpo)); break;
                case TIENI_VIVO: break;
                case RICHIESTA_DUMP: {
                    // The body must be exactly one ContestoCrash.
                    if (corpo.size() != sizeof(ContestoCrash)) return false;
                    auto c = std::make_unique<ContestoCrash>();
                    std::memcpy(c.get(), corpo.data(), sizeof *c);
                    servi_richiesta(cl, *c);
                    // Sent whether the dump was written, refused or had no file: it only tells the
                    // client that the server is done. Its send result is not checked.
                    const Trama risposta{RISPOSTA_DUMP, 0, 0};
                    manda_tutto(cl.fd, &risposta, sizeof risposta);
                    break;
                }
                // An unknown frame kind ends the connection.
                default: return false;
            }
        }
    };

    std::vector<pollfd> attese;
    while (!fermo.load()) {
        attese.clear();
        attese.push_back({fd_, POLLIN, 0});
        attese.push_back({sveglia_, POLLIN, 0});
        for (const auto& cl : clienti) attese.push_back({cl.fd, POLLIN, 0});
        // Idle, the thread sleeps until a connection or the stop; with clients, until the first
        // of them falls silent for too long.
        int attesa_ms = -1;
        if (!clienti.empty()) {
            auto prima = clienti.front().ultimo;
            for (const auto& cl : clienti) prima = std::min(prima, cl.ultimo);
            const auto resta = prima + silenzio - std::chrono::steady_clock::now();
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(resta).count();
            // The +1 and the clamp keep the wait between 0 and one hour. An overdue client gives
            // 0, so poll returns at once and the check below closes it. Example: with silence
            // 30000 ms and the oldest activity 29500 ms ago, the wait is 501 ms.
            attesa_ms = static_cast<int>(std::clamp<long long>(ms + 1, 0, 3'600'000));
        }
        // Entries 0 and 1 are the listening socket and the eventfd; client k sits at k+2.
        const int pronti = ::poll(attese.data(), attese.size(), attesa_ms);
        if (pronti < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errore_socket(errno, "poll"));
        }
        // Reading resets the eventfd counter, so the next poll does not wake again for the same
        // call.
        if (attese[1].revents & POLLIN) {
            std::uint64_t n = 0;
            (void)!::read(sveglia_, &n, sizeof n);
        }
        const auto adesso = std::chrono::steady_clock::now();
        // Clients first, by their position at the time of the poll, from the back so that a
        // removal does not shift the ones still to look at.
        for (std::size_t k = clienti.size(); k-- > 0;) {
            const auto ev = attese[k + 2].revents;
            if (!ev) continue;
            auto& cl = clienti[k];
            bool resta = true;
            // Reads until EAGAIN, so all queued data is taken in one round.
            char buf[65536];
            for (;;) {
                const ssize_t r = ::recv(cl.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0) {
                    cl.buffer.append(buf, static_cast<std::size_t>(r));
                    cl.ultimo = adesso;
                    continue;
                }
                // 0 is the peer's orderly close; EINTR only ends this round of reading.
                if (r == 0) resta = false;
                else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) resta = false;
                break;
            }
            // Frames already buffered are handled even after the peer closed, before the client is
            // removed.
            if (!elabora(cl)) resta = false;
            if (!resta) chiudi(k);
        }
        // Accepted only after the client loop, so new clients are appended past the positions that
        // loop used.
        if (attese[0].revents & POLLIN) {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                // The loop ends when accept4 fails, normally with EAGAIN once the backlog is
                // empty.
                if (c < 0) break;
                ucred cred{};
                socklen_t l = sizeof cred;
                // A peer whose credentials cannot be read is closed without being reported.
                if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &l) != 0) {
                    ::close(c);
                    continue;
                }
                // The identity is read now, at connect, for servi_richiesta to compare. If it
                // cannot be read, it stays empty and every dump request from that client is
                // refused.
                clienti.push_back({c, prossimo_id++, cred.pid, cred.uid, {}, adesso, identita_processo(cred.pid)});
                gestore.su_collegato(clienti.back().id, cred.pid, cred.uid);
            }
        }
        // A client whose last data is older than silenzio is closed.
        for (std::size_t k = clienti.size(); k-- > 0;) {
            if (adesso - clienti[k].ultimo > silenzio) chiudi(k);
        }
    }
    return {};
}

// ---- Client ------------------------------------------------------------------------------

Risultato<std::unique_ptr<ClientMinidump>> ClientMinidump::connetti(const std::filesystem::path& socket) {
    sockaddr_un indirizzo{};
    indirizzo.sun_family = AF_UNIX;
    const auto testo = socket.string();
    if (testo.size() >= sizeof indirizzo.sun_path) return fallisce("percorso del socket troppo lungo");
    std::memcpy(indirizzo.sun_path, testo.c_str(), testo.size() + 1);
    // The socket is blocking, unlike the server's: sends wait for room, and chiedi_dump bounds its
    // own wait with poll.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errore_socket(errno, "creo il socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&indirizzo), sizeof indirizzo) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(errore_socket(e, fmt::format("mi collego a {}", testo)));
    }
    // The server reads this process's memory when it crashes: allow it, and only it.
    ucred cred{};
    socklen_t l = sizeof cred;
    // The pid comes from the socket itself. PR_SET_PTRACER lets that process attach where the Yama
    // ptrace scope requires a declared tracer. Failures here are ignored, and the connection is
    // still returned.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &l) == 0 && cred.pid > 0)
        ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(cred.pid), 0, 0, 0);
    // The facts are cached here, outside any handler, so they are ready for a dump.
    prepara_sistema();
    return std::unique_ptr<ClientMinidump>(new ClientMinidump(fd));
}

ClientMinidump::~ClientMinidump() { ::close(fd_); }

// kind is opaque here; it reaches the server's su_messaggio together with the body.
Risultato<void> ClientMinidump::manda_messaggio(std::uint32_t kind, std::string_view byte) {
    if (byte.size() > TETTO_MESSAGGIO) return fallisce("messaggio troppo lungo per il server dei minidump");
    const Trama t{MESSAGGIO, kind, static_cast<std::uint32_t>(byte.size())};
    if (!manda_tutto(fd_, &t, sizeof t) || !manda_tutto(fd_, byte.data(), byte.size()))
        return std::unexpected(errore_socket(errno, "scrivo al server dei minidump"));
    return {};
}

// Any frame resets the server's silence timer; this one carries nothing else.
Risultato<void> ClientMinidump::tieni_vivo() {
    const Trama t{TIENI_VIVO, 0, 0};
    if (!manda_tutto(fd_, &t, sizeof t)) return std::unexpected(errore_socket(errno, "scrivo al server dei minidump"));
    return {};
}

// Runs from the crash callback, so it allocates nothing. It sends the context as a RICHIESTA_DUMP
// body, then waits up to attesa_ms in total for the 12-byte reply across partial reads and EINTR.
// It returns false on a send failure, a timeout, a closed socket or a reply of another kind.
bool ClientMinidump::chiedi_dump(const ContestoCrash& c, int attesa_ms) noexcept {
    const Trama t{RICHIESTA_DUMP, 0, static_cast<std::uint32_t>(sizeof c)};
    if (!manda_tutto(fd_, &t, sizeof t) || !manda_tutto(fd_, &c, sizeof c)) return false;
    timespec inizio{};
    ::clock_gettime(CLOCK_MONOTONIC, &inizio);
    std::size_t letti = 0;
    Trama risposta{};
    while (letti < sizeof risposta) {
        timespec ora{};
        ::clock_gettime(CLOCK_MONOTONIC, &ora);
        // Milliseconds elapsed on the monotonic clock; poll gets only what remains of the budget.
        const long trascorsi = (ora.tv_sec - inizio.tv_sec) * 1000 + (ora.tv_nsec - inizio.tv_nsec) / 1'000'000;
        if (trascorsi >= attesa_ms) return false;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(attesa_ms - trascorsi));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = ::recv(fd_, reinterpret_cast<char*>(&risposta) + letti, sizeof risposta - letti, 0);
        if (n <= 0) return false;
        letti += static_cast<std::size_t>(n);
    }
    return risposta.tipo == RISPOSTA_DUMP;
}

// The handler reaches the stored wait through this pointer, so the object must outlive the
// installed handler. The lambda captures nothing, so it converts to a plain function pointer.
Risultato<void> ClientMinidump::installa_come_gestore(std::chrono::milliseconds attesa) {
    attesa_ms_ = static_cast<int>(attesa.count());
    return installa_gestore(
        [](const ContestoCrash& c, void* dati) noexcept {
            auto* io = static_cast<ClientMinidump*>(dati);
            // The result is ignored: the handler restores the previous actions and sends the
            // signal again either way.
            io->chiedi_dump(c, io->attesa_ms_);
        },
        this);
}

}  // namespace piattaforma::minidump
