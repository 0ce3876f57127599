#pragma once
// Errors are values: a chain of short Italian context labels, printed outer first.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comune {

class Errore {
public:
    // The innermost cause; later contexts wrap it.
    explicit Errore(std::string causa, std::optional<int> codice = std::nullopt);

    // Wraps the error in an outer label ("lettura dalla pipe", "apro HKLM\...").
    Errore& contesto(std::string etichetta) &;
    Errore&& contesto(std::string etichetta) &&;

    // The whole chain, outer first, joined by ": ".
    std::string testo() const;
    // The labels, outer first.
    const std::vector<std::string>& catena() const { return catena_; }
    // The innermost label (the cause as the failed call gave it).
    const std::string& causa() const { return catena_.back(); }
    // The operating system's code of the cause, where there is one (Windows numbering).
    std::optional<int> codice() const { return codice_; }

private:
    std::vector<std::string> catena_;  // outer first
    std::optional<int> codice_;
};

template <class T>
using Risultato = std::expected<T, Errore>;

inline std::unexpected<Errore> fallisce(std::string causa, std::optional<int> codice = std::nullopt) {
    return std::unexpected(Errore(std::move(causa), codice));
}

// Adds a context label to a failed result; a good result passes unchanged.
template <class T>
Risultato<T> con_contesto(Risultato<T> r, std::string etichetta) {
    if (!r) r.error().contesto(std::move(etichetta));
    return r;
}

}  // namespace comune
