// The MDMP writer on this very process: registers taken where the test stands.
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <piattaforma/minidump.hpp>

namespace {

namespace md = piattaforma::minidump;

// Reads a T from b at byte offset dove with memcpy, so offsets need no alignment; nothing checks
// bounds, so the test asserts the dump is over 2000 bytes before its first read.
template <class T>
T a(const std::string& b, std::size_t dove) {
    T v{};
    std::memcpy(&v, b.data() + dove, sizeof v);
    return v;
}

// SIGSEGV and SIGBUS give the same code whatever si_code says, and each of the other three signals
// gets its own code.
TEST(Minidump, CodiciDeiSegnali) {
    EXPECT_EQ(md::codice_eccezione(SIGSEGV, SEGV_MAPERR), 0xC0000005u);
    EXPECT_EQ(md::codice_eccezione(SIGBUS, 0), 0xC0000005u);
    EXPECT_EQ(md::codice_eccezione(SIGABRT, SI_TKILL), 0x40000015u);
    EXPECT_EQ(md::codice_eccezione(SIGFPE, FPE_INTDIV), 0xC0000094u);
    EXPECT_EQ(md::codice_eccezione(SIGILL, 0), 0xC000001Du);
}

TEST(Minidump, IlDumpDiQuestoProcessoHaStackEModuli) {
    // A mark on this frame's stack, to be found in the dump.
    volatile char marca[24];
    // Copies all 24 characters, the terminator included, so the marker sits whole in this frame's
    // stack.
    for (int i = 0; i < 24; ++i) marca[i] = static_cast<char>("segno-sullo-stack-12345"[i]);
    ucontext_t uc;
    // getcontext takes the registers here, so the saved stack pointer lies inside this frame,
    // below the marker.
    ASSERT_EQ(::getcontext(&uc), 0);
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    md::ContestoCrash c;
    // Builds the crash context from a made-up SIGSEGV siginfo and the context just taken;
    // ha_registri of 1 shows the registers were used.
    md::da_segnale(c, SIGSEGV, &info, &uc);
    ASSERT_EQ(c.ha_registri, 1u);

    char nome[] = "/tmp/minidump-XXXXXX";
    const int fd = ::mkstemp(nome);
    ASSERT_GE(fd, 0);
    // The test counts a null result from scrivi_proprio as a dump written whole to fd.
    EXPECT_EQ(md::scrivi_proprio(fd, c), nullptr);
    ::close(fd);
    std::ifstream in(nome, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const auto b = s.str();
    ::unlink(nome);

    ASSERT_GT(b.size(), 2000u);
    EXPECT_EQ(a<std::uint32_t>(b, 0), 0x504D444Du);
    // The header holds the stream count at offset 8 and the directory's offset at 12.
    const auto flussi = a<std::uint32_t>(b, 8), directory = a<std::uint32_t>(b, 12);
    ASSERT_EQ(flussi, 5u);
    std::map<std::uint32_t, std::uint32_t> rva;
    // Each directory entry is 12 bytes: stream type at +0 and offset at +8; keying by type means a
    // map of size 5 proves the five types differ.
    for (std::uint32_t i = 0; i < flussi; ++i) rva[a<std::uint32_t>(b, directory + i * 12)] = a<std::uint32_t>(b, directory + i * 12 + 8);
    ASSERT_EQ(rva.size(), 5u);

    // The thread's stack covers the stack pointer, and its bytes are this stack's bytes.
    const auto t = rva[md::FLUSSO_THREAD] + 4;
    // t skips the thread count; in the first thread entry the stack's start address is at +24, its
    // byte size at +32 and its offset in the file at +36.
    EXPECT_EQ(a<std::uint32_t>(b, t), c.tid);
    const auto inizio = a<std::uint64_t>(b, t + 24);
    const auto byte = a<std::uint32_t>(b, t + 32);
    const auto dove = a<std::uint32_t>(b, t + 36);
    ASSERT_GT(byte, 0u);
    EXPECT_LE(inizio, c.puntatore_stack);
    EXPECT_LT(c.puntatore_stack, inizio + byte);
    const auto memoria = b.substr(dove, byte);
    EXPECT_NE(memoria.find("segno-sullo-stack-12345"), std::string::npos);
    (void)marca[0];

    // The exception stream's access violation parameters.
    const auto e = rva[md::FLUSSO_ECCEZIONE];
    EXPECT_EQ(a<std::uint32_t>(b, e + 8), md::ACCESS_VIOLATION);
    EXPECT_EQ(a<std::uint32_t>(b, e + 32), 2u);

    // The module list names this test program.
    const auto m = rva[md::FLUSSO_MODULI];
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    bool trovato = false;
    // The module count sits at m, each entry takes 108 bytes with its name's offset at +20, and
    // the name is a byte length then 16-bit units, narrowed to char here.
    for (std::uint32_t i = 0; i < a<std::uint32_t>(b, m); ++i) {
        const auto r = a<std::uint32_t>(b, m + 4 + i * 108 + 20);
        std::string n;
        for (std::uint32_t k = 0; k < a<std::uint32_t>(b, r) / 2; ++k) n += static_cast<char>(a<std::uint16_t>(b, r + 4 + k * 2));
        if (n == exe) trovato = true;
    }
    EXPECT_TRUE(trovato);
}

}  // namespace
