#pragma once
// Why a release manifest was refused: twelve kinds, each with a fixed code and an Italian message
// that quotes the offending value.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace aggiornamenti_core {

struct ErroreManifest {
    struct BustaJwt { std::string dettaglio; };
    struct AlgNonAmmesso { std::string alg; };
    struct TypNonAmmesso { std::string typ; };
    struct KidMancante {};
    struct KidSconosciuto { std::string kid; };
    struct FirmaNonValida {};
    struct IssNonAmmesso { std::string iss; };
    struct IatNelFuturo { std::uint64_t secondi = 0; };
    struct IatTroppoVecchio { std::uint64_t secondi = 0; };
    struct CampoMancante { std::string_view campo; };
    struct CampoStorto { std::string_view campo; std::string dettaglio; };
    struct CanaleDiverso { std::string manifest; std::string pc; };

    using Tipo = std::variant<BustaJwt, AlgNonAmmesso, TypNonAmmesso, KidMancante, KidSconosciuto, FirmaNonValida,
                              IssNonAmmesso, IatNelFuturo, IatTroppoVecchio, CampoMancante, CampoStorto, CanaleDiverso>;
    Tipo tipo;

    // "busta_jwt", "alg_non_ammesso" ... whatever the value carried.
    std::string_view codice() const;
    // The message with its data put in, as it stands (no escaping).
    std::string testo() const;
};

inline constexpr std::string_view TYP_RILASCI = "tolva-release+jwt";
inline constexpr std::string_view TYP_VECCHIO = "JWT";
inline constexpr std::string_view ISS_RILASCI = "tolva-rilasci";
inline constexpr std::uint64_t IAT_FUTURO_MASSIMO_S = 300;
inline constexpr std::uint64_t IAT_ETA_MASSIMA_S = 34'560'000;

}  // namespace aggiornamenti_core
