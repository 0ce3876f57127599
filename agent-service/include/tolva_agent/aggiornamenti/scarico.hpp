#pragma once
// Bringing a package to disk: one GET streamed into "<target>.parte", counted against the
// manifest's size and a fixed cap, hashed as it passes, renamed into place only when whole.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <cloud_link/http.hpp>
#include <comune/errore.hpp>
#include <tolva_agent/aggiornamenti/manifest.hpp>

namespace tolva_agent::aggiornamenti::scarico {

inline constexpr std::uint64_t TETTO = 314'572'800;
inline constexpr std::size_t BLOCCO = 65'536;
inline constexpr std::chrono::seconds LIMITE{1200};
inline constexpr std::string_view SUFFISSO_PARTE = ".parte";

struct GuaioScarico {
    struct StatoHttp { std::uint16_t stato; };
    struct LunghezzaDiversa { std::uint64_t dichiarata, promessa; };
    struct OltreIlTetto { std::uint64_t size; };
    struct TroppiByte { std::uint64_t arrivati, size; };
    struct Troncato { std::uint64_t arrivati, size; };
    struct ImprontaDiversa { std::string calcolata, attesa; };
    struct Guasto { std::string testo; };
    std::variant<StatoHttp, LunghezzaDiversa, OltreIlTetto, TroppiByte, Troncato, ImprontaDiversa, Guasto> tipo;

    std::string_view nome() const;
    std::string testo() const;
    // A fault of the package itself (counts toward 3), not of the network or the server.
    bool del_pacchetto() const;
};

using Progresso = std::function<void(std::uint64_t fatti, std::uint64_t totale)>;

// Nothing on success; the target then exists, whole and verified.
std::optional<GuaioScarico> scarica(cloud_link::http::LettoreHttp& http, const VoceFile& voce, const std::filesystem::path& destinazione,
                                    const Progresso& progresso);

// Removes the temporaries ("*.parte") that a download cut off by the end of the process left in
// the folder; links among them are removed, never followed.
void togli_avanzi(const std::filesystem::path& cartella);

// SHA-256 of a file as 64 lower-case hexadecimal digits.
comune::Risultato<std::string> impronta_file(const std::filesystem::path& percorso);

}  // namespace tolva_agent::aggiornamenti::scarico
