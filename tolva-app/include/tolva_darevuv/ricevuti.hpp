#pragma once
// Files and folders that reach the page from a remote computer, written to disk one batch at a
// time by the "file-dal-pc" worker; a closed batch's top-level items go to the clipboard.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <comune/errore.hpp>
#include <comune/canale.hpp>
#include <tolva_darevuv/ponte.hpp>

namespace tolva_darevuv::ricevuti {

struct Richiesta {
    std::uint32_t lotto = 0;
    ponte::AzioneFileDalPc azione;
};

// What the worker reaches outside its own files. The clipboard and the file manager belong to
// the window thread; the worker calls them through these and waits for the outcome.
struct Destinazione {
    std::function<void(std::string)> rispondi;
    std::function<comune::Risultato<void>(const std::vector<std::filesystem::path>&)> negli_appunti;
    std::function<void(const std::filesystem::path&)> apri_cartella;
};

struct LottoRicevuto {
    int file = -1;  // the file being written, -1 between files
    std::string nome_file;
    std::filesystem::path cartella;
    std::vector<std::string> radici;
    // Files that did not reach the disk whole: a closed batch with any of them is not handed on.
    std::vector<std::string> falliti;

    LottoRicevuto() = default;
    LottoRicevuto(LottoRicevuto&& a) noexcept;
    LottoRicevuto& operator=(LottoRicevuto&& a) noexcept;
    ~LottoRicevuto();
    void chiudi_file();
};

using Lotti = std::unordered_map<std::uint32_t, LottoRicevuto>;

// "<receive folder>/<seconds>-<batch>".
std::filesystem::path cartella_lotto(const std::filesystem::path& ricevuti, std::uint32_t lotto,
                                     std::chrono::system_clock::time_point adesso);
// A page path ("a/b.txt") as a safe relative path, or nothing when any piece is refused.
std::optional<std::filesystem::path> ripulisci_percorso(std::string_view testo);
std::vector<std::filesystem::path> radici_esistenti(const std::filesystem::path& cartella,
                                                    const std::vector<std::string>& radici);
// Batch folders last modified more than 7 days before `adesso` go, with their content.
void pulisci_vecchi(const std::filesystem::path& ricevuti, std::filesystem::file_time_type adesso);

void gestisci(const std::filesystem::path& ricevuti, Lotti& lotti, Richiesta richiesta, const Destinazione& d);

// Starts the worker and gives the sending end; the worker ends when every sender has gone.
comune::canale::Mittente<Richiesta> avvia_filo(std::filesystem::path ricevuti, Destinazione d);

}  // namespace tolva_darevuv::ricevuti
