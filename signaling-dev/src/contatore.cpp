/*
 * Accumulates event counts and releases them as one report at most once per interval.
 */
#include "contatore.hpp"

namespace signaling_dev {

std::optional<std::pair<std::uint64_t, std::uint64_t>> Contatore::conta(std::uint64_t n, Istante adesso) {
    totale_ += n;
    dall_ultimo_ += n;
    if (ultimo_) {
        // A clock reading earlier than the last report counts as no time passed.
        const auto trascorso = adesso > *ultimo_ ? adesso - *ultimo_ : Istante::duration::zero();
        if (trascorso < intervallo_) return std::nullopt;
    }
    ultimo_ = adesso;
    const std::pair risposta{dall_ultimo_, totale_};
    dall_ultimo_ = 0;
    return risposta;
}

}  // namespace signaling_dev
