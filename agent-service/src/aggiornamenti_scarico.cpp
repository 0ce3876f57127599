/*
 * Downloads one update package to disk and checks it, and hashes files already on disk. scarica
 * refuses sizes over TETTO, then streams the HTTP body in BLOCCO-sized pieces into a ".parte" file
 * beside the destination while feeding a SHA-256 Hash. It renames that file into place only once
 * the byte count and hex digest match the manifest entry, and any later failure removes it.
 * Failures come back as a GuaioScarico, read through nome, testo and del_pacchetto; success is an
 * empty optional.
 */
#include <tolva_agent/aggiornamenti_scarico.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <comune/errore_os.hpp>

namespace tolva_agent::aggiornamenti::scarico {

namespace fs = std::filesystem;

namespace {

// Overload set for std::visit that inherits each lambda's call operator; the deduction guide lets
// Casi{...} take its lambda types.
template <class... F>
struct Casi : F... {
    using F::operator()...;
};
template <class... F>
Casi(F...) -> Casi<F...>;

// SHA-256 as it streams past.
class Hash {
public:
    // The unique_ptr frees the context with EVP_MD_CTX_free, and the digest is set up for SHA-256
    // here, so aggiungi can be called straight away.
    Hash() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void aggiungi(const void* dati, std::size_t n) { EVP_DigestUpdate(ctx_.get(), dati, n); }
    // Finalises the digest and renders its 32 bytes as 64 lowercase hex digits, two per byte, e.g.
    // 0x0a becomes "0a".
    std::string esadecimale() {
        std::array<unsigned char, 32> h{};
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), h.data(), &n);
        std::string t;
        t.reserve(64);
        for (unsigned char b : h) t += fmt::format("{:02x}", b);
        return t;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The file closes with the value; a failed write is seen at once.
struct FileScritto {
    std::FILE* f = nullptr;
    // Closes on every exit path; code that closes f itself must then null it so the destructor
    // does not close it again.
    ~FileScritto() {
        if (f) std::fclose(f);
    }
};

std::string errore_os(int e) { return comune::errore_da_errno(e).testo(); }

}  // namespace

std::string_view GuaioScarico::nome() const {
    // Indexed by tipo.index(), so this order has to follow the order of the variant's
    // alternatives, the same order testo handles them in.
    static constexpr std::string_view NOMI[] = {"stato_http", "lunghezza_diversa", "oltre_il_tetto", "troppi_byte",
                                                "troncato",   "impronta_diversa",  "guasto"};
    return NOMI[tipo.index()];
}

std::string GuaioScarico::testo() const {
    using G = GuaioScarico;
    return std::visit(Casi{
                          [](const G::StatoHttp& g) { return fmt::format("il server ha risposto {} invece di 200", g.stato); },
                          [](const G::LunghezzaDiversa& g) {
                              return fmt::format("il server dichiara {} byte e il manifest ne prometteva {}", g.dichiarata, g.promessa);
                          },
                          [](const G::OltreIlTetto& g) { return fmt::format("il pacchetto e' di {} byte, oltre il tetto di {}", g.size, TETTO); },
                          [](const G::TroppiByte& g) { return fmt::format("sono arrivati piu' di {} byte (almeno {})", g.size, g.arrivati); },
                          [](const G::Troncato& g) { return fmt::format("sono arrivati {} byte dei {} promessi", g.arrivati, g.size); },
                          [](const G::ImprontaDiversa& g) { return fmt::format("l'impronta e' {} e il manifest diceva {}", g.calcolata, g.attesa); },
                          [](const G::Guasto& g) { return g.testo; },
                      },
                      tipo);
}

// True for the failures that say the package or its manifest entry is wrong (declared length, size
// over TETTO, extra bytes, digest mismatch); false for HTTP status, truncation and local or
// network faults.
bool GuaioScarico::del_pacchetto() const {
    return std::holds_alternative<LunghezzaDiversa>(tipo) || std::holds_alternative<OltreIlTetto>(tipo) ||
           std::holds_alternative<TroppiByte>(tipo) || std::holds_alternative<ImprontaDiversa>(tipo);
}

std::optional<GuaioScarico> scarica(cloud_link::http::LettoreHttp& http, const VoceFile& voce, const fs::path& destinazione,
                                    const Progresso& progresso) {
    using G = GuaioScarico;
    if (voce.size > TETTO) return G{G::OltreIlTetto{voce.size}};
    // Example: destination "pkg/setup.exe" gives "pkg/setup.exe.parte" in the same folder, so the
    // final rename stays within one directory.
    const fs::path parte = destinazione.parent_path() / (destinazione.filename().string() + ".parte");
    if (destinazione.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(destinazione.parent_path(), ec);
        if (ec) return G{G::Guasto{fmt::format("creo {}: {}", destinazione.parent_path().string(), errore_os(ec.value()))}};
    }
    auto risposta = http.get_con_scadenza(voce.url, LIMITE);
    if (!risposta) return G{G::Guasto{risposta.error().testo()}};
    if (risposta->stato != 200) return G{G::StatoHttp{risposta->stato}};
    // A missing declared length is not an error; the byte count below still bounds the body.
    if (risposta->lunghezza && *risposta->lunghezza != voce.size) return G{G::LunghezzaDiversa{*risposta->lunghezza, voce.size}};

    // From here on a failure takes the temporary file with it.
    const auto fallisce = [&](G g) -> std::optional<G> {
        std::error_code ec;
        fs::remove(parte, ec);
        return g;
    };
    Hash hash;
    std::uint64_t totale = 0;
    {
        FileScritto file;
        file.f = std::fopen(parte.c_str(), "wb");
        if (!file.f) return fallisce(G{G::Guasto{fmt::format("creo {}: {}", parte.string(), errore_os(errno))}});
        std::vector<std::byte> buffer(BLOCCO);
        while (true) {
            auto letti = risposta->corpo->leggi(buffer);
            if (!letti) return fallisce(G{G::Guasto{fmt::format("leggo dalla rete: {}", letti.error().testo())}});
            if (*letti == 0) break;
            totale += *letti;
            // Checked before hashing and writing, so no byte beyond voce.size reaches the file or
            // the digest.
            if (totale > voce.size) return fallisce(G{G::TroppiByte{totale, voce.size}});
            hash.aggiungi(buffer.data(), *letti);
            if (std::fwrite(buffer.data(), 1, *letti, file.f) != *letti)
                return fallisce(G{G::Guasto{fmt::format("scrivo in {}: {}", parte.string(), errore_os(errno))}});
            if (progresso) progresso(totale, voce.size);
        }
        // Closed explicitly so a failure to flush is caught and reported; nulling f keeps the
        // destructor from closing it a second time.
        const int chiuso = std::fclose(file.f);
        file.f = nullptr;
        if (chiuso != 0) return fallisce(G{G::Guasto{fmt::format("scrivo in {}: {}", parte.string(), errore_os(errno))}});
    }
    // Example: size 1000 and a body that ends after 900 bytes gives Troncato.
    if (totale < voce.size) return fallisce(G{G::Troncato{totale, voce.size}});
    // Exact string comparison with the lowercase digest, so voce.sha256 matches only when written
    // in lowercase hex.
    if (std::string calcolata = hash.esadecimale(); calcolata != voce.sha256)
        return fallisce(G{G::ImprontaDiversa{std::move(calcolata), voce.sha256}});
    std::error_code ec;
    // Only a file whose length and digest both matched reaches the destination name.
    fs::rename(parte, destinazione, ec);
    if (ec)
        return fallisce(G{G::Guasto{fmt::format("rinomino {} in {}: {}", parte.string(), destinazione.string(), errore_os(ec.value()))}});
    return std::nullopt;
}

// Hashes a file in BLOCCO-sized reads and returns the lowercase hex SHA-256, or the OS error from
// opening or reading.
comune::Risultato<std::string> impronta_file(const fs::path& percorso) {
    std::FILE* f = std::fopen(percorso.c_str(), "rb");
    if (!f) return std::unexpected(comune::errore_da_errno(errno));
    FileScritto chiudi{f};
    Hash hash;
    std::vector<char> buffer(BLOCCO);
    while (true) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
        if (n > 0) hash.aggiungi(buffer.data(), n);
        // A short read means end of file or an error, and ferror tells them apart. Example: a file
        // of two and a half blocks gives two full reads, then a short one that ends the loop.
        if (n < buffer.size()) {
            if (std::ferror(f)) return std::unexpected(comune::errore_da_errno(errno));
            break;
        }
    }
    return hash.esadecimale();
}

}  // namespace tolva_agent::aggiornamenti::scarico
