/*
 * Builds an error as a chain of texts, innermost cause last, and shows it joined by ": ".
 */
#include <comune/errore.hpp>

namespace comune {

Errore::Errore(std::string causa, std::optional<int> codice) : codice_(codice) {
    catena_.push_back(std::move(causa));
}

Errore& Errore::contesto(std::string etichetta) & {
    // Context goes in front: cause "negato" wrapped by "apro X" reads "apro X: negato".
    catena_.insert(catena_.begin(), std::move(etichetta));
    return *this;
}

Errore&& Errore::contesto(std::string etichetta) && {
    catena_.insert(catena_.begin(), std::move(etichetta));
    return std::move(*this);
}

std::string Errore::testo() const {
    std::string out;
    for (const auto& e : catena_) {
        if (!out.empty()) out += ": ";
        out += e;
    }
    return out;
}

}  // namespace comune
