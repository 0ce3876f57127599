#include <tolva_agent/aggiornamenti/scarico.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <comune/errore_os.hpp>
#include <comune/visita.hpp>
#include <piattaforma/file.hpp>

namespace tolva_agent::aggiornamenti::scarico {

namespace fs = std::filesystem;
namespace pf = piattaforma::file;

namespace {

// SHA-256 as it streams past.
class Hash {
public:
    Hash() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void aggiungi(const void* dati, std::size_t n) { EVP_DigestUpdate(ctx_.get(), dati, n); }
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
    ~FileScritto() {
        if (f) std::fclose(f);
    }
};

// Hashes and writes the received blocks in order on a thread of its own, so that the network is
// read while earlier blocks are hashed and written. A fixed number of blocks in flight bounds the
// memory. Waking a thread costs more than hashing and writing a block, so each side wakes the other
// only when it waits, and the writer only once a few blocks are ready: it then writes them all.
class Scrittore {
public:
    static constexpr std::size_t BLOCCHI = 8;
    static constexpr std::size_t LOTTO = 4;

    explicit Scrittore(const pf::Descrittore& f) : f_(f) {
        for (auto& b : blocchi_) {
            b.resize(BLOCCO);
            liberi_.push_back(&b);
        }
        filo_ = std::thread([this] { lavora(); });
    }
    ~Scrittore() { chiudi(); }

    // A free block, or nothing once writing has failed.
    std::vector<std::byte>* libero() {
        std::unique_lock g(m_);
        if (liberi_.empty() && !errore_) {
            // Every block is with the writer: it must be awake to give one back.
            if (scrittore_attende_) per_scrittore_.notify_one();
            lettore_attende_ = true;
            per_lettore_.wait(g, [&] { return !liberi_.empty() || errore_; });
            lettore_attende_ = false;
        }
        if (errore_) return nullptr;
        auto* b = liberi_.back();
        liberi_.pop_back();
        return b;
    }
    void consegna(std::vector<std::byte>* blocco, std::size_t n) {
        std::lock_guard g(m_);
        pieni_.push_back({blocco, n});
        if (scrittore_attende_ && pieni_.size() >= LOTTO) per_scrittore_.notify_one();
    }
    struct Esito {
        std::optional<std::string> errore;
        std::string impronta;
    };
    // Waits for the blocks handed over; the digest of everything written.
    Esito chiudi() {
        if (chiuso_) return esito_;
        {
            std::lock_guard g(m_);
            fine_ = true;
            per_scrittore_.notify_one();
        }
        if (filo_.joinable()) filo_.join();
        chiuso_ = true;
        esito_ = {errore_, errore_ ? std::string() : hash_.esadecimale()};
        return esito_;
    }

private:
    void lavora() {
        std::unique_lock g(m_);
        while (true) {
            if (pieni_.empty()) {
                if (fine_) return;
                scrittore_attende_ = true;
                per_scrittore_.wait(g, [&] { return !pieni_.empty() || fine_; });
                scrittore_attende_ = false;
                continue;
            }
            const auto pezzo = pieni_.front();
            pieni_.pop_front();
            g.unlock();
            hash_.aggiungi(pezzo.first->data(), pezzo.second);
            const auto scritto = pf::scrivi_tutto(
                f_, std::string_view(reinterpret_cast<const char*>(pezzo.first->data()), pezzo.second));
            g.lock();
            if (!scritto) errore_ = scritto.error().causa();
            liberi_.push_back(pezzo.first);
            if (lettore_attende_) per_lettore_.notify_one();
            if (!scritto) return;
        }
    }

    const pf::Descrittore& f_;
    std::array<std::vector<std::byte>, BLOCCHI> blocchi_;
    std::vector<std::vector<std::byte>*> liberi_;
    std::deque<std::pair<std::vector<std::byte>*, std::size_t>> pieni_;
    std::mutex m_;
    std::condition_variable per_scrittore_, per_lettore_;
    bool scrittore_attende_ = false, lettore_attende_ = false;
    bool fine_ = false;
    std::optional<std::string> errore_;
    Hash hash_;
    bool chiuso_ = false;
    Esito esito_;
    std::thread filo_;
};

}  // namespace

std::string_view GuaioScarico::nome() const {
    static constexpr std::string_view NOMI[] = {"stato_http", "lunghezza_diversa", "oltre_il_tetto", "troppi_byte",
                                                "troncato",   "impronta_diversa",  "guasto"};
    return NOMI[tipo.index()];
}

std::string GuaioScarico::testo() const {
    using G = GuaioScarico;
    return std::visit(comune::Visita{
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

bool GuaioScarico::del_pacchetto() const {
    return std::holds_alternative<LunghezzaDiversa>(tipo) || std::holds_alternative<OltreIlTetto>(tipo) ||
           std::holds_alternative<TroppiByte>(tipo) || std::holds_alternative<ImprontaDiversa>(tipo);
}

std::optional<GuaioScarico> scarica(cloud_link::http::LettoreHttp& http, const VoceFile& voce, const fs::path& destinazione,
                                    const Progresso& progresso) {
    using G = GuaioScarico;
    if (voce.size > TETTO) return G{G::OltreIlTetto{voce.size}};
    const fs::path parte = destinazione.parent_path() / (destinazione.filename().string() + std::string(SUFFISSO_PARTE));
    if (destinazione.has_parent_path()) {
        if (auto r = pf::crea_cartelle(destinazione.parent_path()); !r)
            return G{G::Guasto{fmt::format("creo {}: {}", destinazione.parent_path().string(), r.error().causa())}};
    }
    auto risposta = http.get_con_scadenza(voce.url, LIMITE);
    if (!risposta) return G{G::Guasto{risposta.error().testo()}};
    if (risposta->stato != 200) return G{G::StatoHttp{risposta->stato}};
    if (risposta->lunghezza && *risposta->lunghezza != voce.size) return G{G::LunghezzaDiversa{*risposta->lunghezza, voce.size}};

    // From here on a failure takes the temporary file with it.
    const auto fallisce = [&](G g) -> std::optional<G> {
        (void)pf::togli_file(parte);
        return g;
    };
    std::uint64_t totale = 0;
    std::string calcolata;
    {
        // A leftover of an earlier attempt goes (a link planted at the name is removed, never
        // followed), and the temporary is created anew, exclusively.
        if (auto r = pf::togli_file(parte); !r) return fallisce(G{G::Guasto{fmt::format("creo {}: {}", parte.string(), r.error().causa())}});
        auto file = pf::crea_nuovo(parte, 0644);
        if (!file) return fallisce(G{G::Guasto{fmt::format("creo {}: {}", parte.string(), file.error().causa())}});
        Scrittore scrittore(*file);
        while (true) {
            std::vector<std::byte>* blocco = scrittore.libero();
            if (!blocco) break;  // the writer failed
            // The block is filled before it goes: fewer hand-overs and writes than one per network read.
            std::size_t pieno = 0;
            bool fine = false;
            while (pieno < blocco->size()) {
                auto letti = risposta->corpo->leggi(std::span(blocco->data() + pieno, blocco->size() - pieno));
                if (!letti) {
                    scrittore.chiudi();
                    // The connection closed before the declared length: a short body, not a broken one.
                    if (letti.error().codice() == cloud_link::http::CORPO_TRONCATO)
                        return fallisce(G{G::Troncato{totale + pieno, voce.size}});
                    return fallisce(G{G::Guasto{fmt::format("leggo dalla rete: {}", letti.error().testo())}});
                }
                if (*letti == 0) {
                    fine = true;
                    break;
                }
                pieno += *letti;
                if (totale + pieno > voce.size) break;
            }
            if (pieno == 0) break;
            const std::optional<std::size_t> letti = pieno;
            totale += *letti;
            if (totale > voce.size) {
                scrittore.chiudi();
                return fallisce(G{G::TroppiByte{totale, voce.size}});
            }
            scrittore.consegna(blocco, *letti);
            if (progresso) progresso(totale, voce.size);
            if (fine) break;
        }
        const auto esito = scrittore.chiudi();
        if (esito.errore) return fallisce(G{G::Guasto{fmt::format("scrivo in {}: {}", parte.string(), *esito.errore)}});
        calcolata = esito.impronta;
        if (auto chiuso = file->chiudi(); !chiuso)
            return fallisce(G{G::Guasto{fmt::format("scrivo in {}: {}", parte.string(), chiuso.error().causa())}});
    }
    if (totale < voce.size) return fallisce(G{G::Troncato{totale, voce.size}});
    if (calcolata != voce.sha256) return fallisce(G{G::ImprontaDiversa{std::move(calcolata), voce.sha256}});
    if (auto r = pf::rinomina(parte, destinazione); !r)
        return fallisce(G{G::Guasto{fmt::format("rinomino {} in {}: {}", parte.string(), destinazione.string(), r.error().causa())}});
    return std::nullopt;
}

void togli_avanzi(const fs::path& cartella) {
    auto c = pf::Cartella::apri(cartella);
    if (!c) return;
    auto voci = c->voci();
    if (!voci) return;
    for (const auto& v : *voci)
        if (v.nome.ends_with(SUFFISSO_PARTE) && v.info.tipo != pf::Tipo::Cartella) (void)c->togli(v.nome, false);
}

comune::Risultato<std::string> impronta_file(const fs::path& percorso) {
    // Hashed as it streams, so never read whole; what is not a regular file is refused before the
    // open, which would wait on a FIFO for ever.
    if (const auto info = pf::guarda_seguendo(percorso); info.tipo != pf::Tipo::File && info.tipo != pf::Tipo::Nessuno)
        return std::unexpected(info.tipo == pf::Tipo::Cartella
                                   ? comune::errore_windows(comune::ERRORE_E_UNA_CARTELLA)
                                   : comune::Errore(fmt::format("{} non è un file regolare", percorso.string()), comune::ERRORE_PARAMETRO));
    std::FILE* f = std::fopen(percorso.c_str(), "rbe");
    if (!f) return std::unexpected(comune::errore_da_errno(errno));
    FileScritto chiudi{f};
    Hash hash;
    std::vector<char> buffer(BLOCCO);
    while (true) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
        if (n > 0) hash.aggiungi(buffer.data(), n);
        if (n < buffer.size()) {
            if (std::ferror(f)) return std::unexpected(comune::errore_da_errno(errno));
            break;
        }
    }
    return hash.esadecimale();
}

}  // namespace tolva_agent::aggiornamenti::scarico
