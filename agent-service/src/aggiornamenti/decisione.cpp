/*
 * Decides whether a signed manifest's release should be installed on this machine, and which
 * recorded versions to prune from the state. decidi runs its checks in a fixed order: already-seen
 * signature, own version, newer offer, minimum Windows and rollout bucket. It returns the first
 * refusal, or nothing when the release is accepted. secchio_rollout gives each rollout key a
 * stable bucket from 0 to 99. pota drops state entries and their downloaded packages only when the
 * pending-install record can be read.
 */
#include <tolva_agent/aggiornamenti/decisione.hpp>

#include <charconv>

#include <fmt/format.h>

#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <cloud_link/cripto.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>

namespace tolva_agent::aggiornamenti {

namespace fs = std::filesystem;
namespace ac = aggiornamenti_core;

namespace {

// At most three dot-separated u32 parts, a missing one is 0; nothing when a part does not read.
std::optional<VersioneWindows> leggi_min_os(std::string_view testo) {
    // Parts are read after trimming. from_chars does not take a leading '+', so it is stripped by
    // hand, while '-' and any other non-digit fail the digit check. Example: "10.0" reads as 10,
    // 0, 0 because v starts zeroed; "10..0" has an empty part and gives nothing; a part above the
    // u32 range fails from_chars.
    testo = comune::utf8::taglia_spazi(testo);
    VersioneWindows v{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto punto = testo.find('.');
        std::string_view parte = testo.substr(0, punto);
        if (parte.starts_with('+')) parte.remove_prefix(1);
        if (parte.empty() || parte.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        const auto [fine, ec] = std::from_chars(parte.data(), parte.data() + parte.size(), v[i]);
        if (ec != std::errc() || fine != parte.data() + parte.size()) return std::nullopt;
        if (punto == std::string_view::npos) return v;
        testo.remove_prefix(punto + 1);
    }
    return v;
}

}  // namespace

// The first four digest bytes, read big-endian, are reduced mod 100, so the same key always lands
// in the same bucket. decidi refuses when the bucket is at or above rolloutPercent. Bucket 37
// passes at 40% and is refused at 37%; 0% admits nobody and 100% admits every bucket.
std::uint32_t secchio_rollout(std::string_view chiave) {
    const auto h = cloud_link::cripto::sha256(cloud_link::cripto::byte_di(chiave));
    const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
    return n % 100;
}

std::optional<RifiutoManifest> decidi(const Manifest& m, std::string_view versione, const VersioneWindows& windows,
                                      std::string_view chiave_rollout,
                                      const std::optional<std::pair<std::string, std::uint64_t>>& visto) {
    // A manifest whose version and iat both equal the last refused one is refused again at once,
    // before anything else is read.
    if (visto && visto->first == m.version && visto->second == m.iat)
        return RifiutoManifest{"gia_visto", fmt::format("il manifest della {} e' quello di prima", m.version)};
    const auto offerta = VersioneSemantica::leggi(m.version);
    const auto mia = VersioneSemantica::leggi(versione);
    // An unreadable own version is its own reason; an unreadable offered version is reported as
    // not newer, with its raw text.
    if (!mia) return RifiutoManifest{"versione_mia_storta", fmt::format("{}: {}", versione, mia.error())};
    if (!offerta) return RifiutoManifest{"non_piu_recente", fmt::format("il canale offre la {} e qui gira la {}", m.version, mia->testo())};
    if (!(*offerta > *mia))
        return RifiutoManifest{"non_piu_recente", fmt::format("il canale offre la {} e qui gira la {}", offerta->testo(), mia->testo())};
    const auto minimo = leggi_min_os(m.minOs);
    if (!minimo) return RifiutoManifest{"min_os_storto", fmt::format("il minOs \"{}\" non si legge", accorcia(m.minOs, 32))};
    if (*minimo > windows)
        return RifiutoManifest{"min_os", fmt::format("la {} vuole Windows {} e qui c'e' {}", offerta->testo(), testo_windows(*minimo), testo_windows(windows))};
    if (const auto secchio = secchio_rollout(chiave_rollout); secchio >= m.rolloutPercent)
        return RifiutoManifest{"fuori_dal_rollout", fmt::format("questo PC sta al {} e la {} e' al {}%", secchio, offerta->testo(), m.rolloutPercent)};
    return std::nullopt;
}

// versioni_da_potare edits stato in place, so a copy is kept to restore it if the pending record
// cannot be read.
std::vector<std::string> pota(const fs::path& dati, ac::Stato& stato, std::string_view versione, std::optional<std::string_view> offerta) {
    ac::Stato prima = stato;
    auto potate = ac::versioni_da_potare(stato, versione, offerta);
    if (potate.empty()) return potate;
    const auto pendente = ac::leggi_pendente(dati);
    if (const auto& errore = pendente.errore()) {
        // The package of an install that may still be watched could be among them: nothing is
        // pruned, and a round that reads the record prunes them all.
        comune::registro::warn(TARGET, fmt::format("aggiornamenti: pendente.json non si legge ({}): non poto le versioni {} e non tolgo i loro pacchetti",
                                                   errore->testo(), fmt::join(potate, ", ")));
        stato = std::move(prima);
        return {};
    }
    for (const auto& v : potate) {
        // Keys come from a file: only a plain name may become a path to delete.
        if (v.empty() || v == "." || v == ".." || v.find_first_of("/\\") != std::string::npos) continue;
        const fs::path pacchetto = ac::cartella_scaricati(dati) / (v + ".msi");
        // The package a pending record points to is kept even when its version is pruned; with no
        // record at all, every listed package goes. Removal errors are ignored, and the names are
        // returned as pruned either way.
        if (pendente && pendente->msi.lexically_normal() == pacchetto.lexically_normal()) continue;
        std::error_code ec;
        fs::remove(pacchetto, ec);
    }
    comune::registro::info(TARGET, fmt::format("aggiornamenti: potate dallo stato le versioni {} (superate o non piu' offerte dal canale)",
                                               fmt::join(potate, ", ")));
    return potate;
}

}  // namespace tolva_agent::aggiornamenti
