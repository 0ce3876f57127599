/*
 * Each helper takes a result by value, moves it into comune::con_contesto together with an Italian
 * label built with fmt::format, and returns what that call gives back. The label is the
 * operation's verb followed by the path, so one failure line says both what was being done and on
 * which file or folder.
 */
#pragma once
// The labels that the data folder's file operations put on their failures, each naming the path.
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include <comune/errore.hpp>

namespace tolva_agent::policy {

namespace detail {
// Every label prints its paths through this one helper, so they all render the same way.
inline std::string p(const std::filesystem::path& x) { return x.string(); }
}  // namespace detail

// T is left open, so a Risultato<void> from a write or a sync takes a label just like a
// value-bearing read.
template <class T>
comune::Risultato<T> contesto_leggo(comune::Risultato<T> r, const std::filesystem::path& file) {
    return comune::con_contesto(std::move(r), fmt::format("leggo {}", detail::p(file)));
}

template <class T>
comune::Risultato<T> contesto_non_utf8(comune::Risultato<T> r, const std::filesystem::path& file) {
    return comune::con_contesto(std::move(r), fmt::format("{} non è UTF-8", detail::p(file)));
}

template <class T>
comune::Risultato<T> contesto_creo(comune::Risultato<T> r, const std::filesystem::path& cartella) {
    return comune::con_contesto(std::move(r), fmt::format("creo {}", detail::p(cartella)));
}

template <class T>
comune::Risultato<T> contesto_scrivo(comune::Risultato<T> r, const std::filesystem::path& file) {
    return comune::con_contesto(std::move(r), fmt::format("scrivo {}", detail::p(file)));
}

// The label names both paths, the source first and the destination second, as "rinomino da in a".
template <class T>
comune::Risultato<T> contesto_rinomino(comune::Risultato<T> r, const std::filesystem::path& da,
                                       const std::filesystem::path& a) {
    return comune::con_contesto(std::move(r), fmt::format("rinomino {} in {}", detail::p(da), detail::p(a)));
}

template <class T>
comune::Risultato<T> contesto_sincronizzo(comune::Risultato<T> r, const std::filesystem::path& file) {
    return comune::con_contesto(std::move(r), fmt::format("sincronizzo {}", detail::p(file)));
}

template <class T>
comune::Risultato<T> contesto_creo_da_zero(comune::Risultato<T> r, const std::filesystem::path& file) {
    // The label itself says why stopping is right: the name was found taken again between the
    // removal and this creation.
    return comune::con_contesto(
        std::move(r), fmt::format("creo {} da zero (se il nome era tornato occupato fra la rimozione e adesso, è giusto "
                                  "che si fermi qui)",
                                  detail::p(file)));
}

template <class T>
comune::Risultato<T> contesto_tolgo(comune::Risultato<T> r, const std::filesystem::path& file) {
    // The label gives the reason for the removal: writing into a file left there by someone else
    // would hand that party the bearer.
    return comune::con_contesto(
        std::move(r), fmt::format("tolgo il {} che c'era già: finché resta, scriverci dentro vorrebbe dire consegnare il "
                                  "bearer a chi lo ha piantato lì",
                                  detail::p(file)));
}

// This label carries the SDDL text instead of a path.
template <class T>
comune::Risultato<T> contesto_sddl(comune::Risultato<T> r, std::string_view sddl) {
    return comune::con_contesto(std::move(r), fmt::format("SDDL del file: {}", sddl));
}

template <class T>
comune::Risultato<T> contesto_cartella_registro(comune::Risultato<T> r, const std::filesystem::path& cartella) {
    return comune::con_contesto(std::move(r), fmt::format("creo la cartella del registro {}", detail::p(cartella)));
}

}  // namespace tolva_agent::policy
