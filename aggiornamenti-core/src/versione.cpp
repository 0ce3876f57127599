/*
 * Parses, prints and orders semantic versions. leggi peels the text from the right: it takes
 * everything after the first '+' as dot-separated build identifiers, then everything after the
 * first '-' in what is left as pre-release identifiers, and needs exactly three numbers in the
 * rest. testo rebuilds the same shape from the fields. operator<=> orders by the three numbers,
 * then by pre-release, then by build identifiers, using the shared identifier comparison.
 */
#include <aggiornamenti_core/versione.hpp>

#include <charconv>
#include <tuple>

#include <fmt/format.h>

namespace aggiornamenti_core {

namespace {

// The empty string is rejected, so an empty part such as the one in "1..3" is never taken as a
// number.
bool cifre(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool identificatore(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") == std::string_view::npos;
}

// Rejects "00" or "07" but not "0". The last check also catches a digit string too long for 64
// bits, which from_chars reports as an error.
std::expected<std::uint64_t, std::string> numero_semver(std::string_view s, std::string_view nome) {
    if (!cifre(s)) return std::unexpected(fmt::format("il numero {} \"{}\" non e' fatto di sole cifre", nome, s));
    if (s.size() > 1 && s[0] == '0') return std::unexpected(fmt::format("il numero {} \"{}\" comincia con uno zero", nome, s));
    std::uint64_t n = 0;
    const auto [fine, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || fine != s.data() + s.size()) return std::unexpected(fmt::format("il numero {} \"{}\" e' troppo grande", nome, s));
    return n;
}

// An empty input or a trailing separator yields an empty last part, e.g. "a." gives {"a", ""}.
// Callers rely on this to reject "1.2.3-" or "1.2.3+" through the identifier checks.
std::vector<std::string> dividi(std::string_view s, char sep) {
    std::vector<std::string> parti;
    while (true) {
        const auto p = s.find(sep);
        parti.emplace_back(s.substr(0, p));
        if (p == std::string_view::npos) return parti;
        s.remove_prefix(p + 1);
    }
}

// Identifiers: numeric ones by value and before alphanumeric ones, which compare as ASCII;
// a shorter list that is a prefix of the other comes first.
std::strong_ordering confronta_identificatori(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool na = cifre(a[i]), nb = cifre(b[i]);
        if (na && nb) {
            // Both parts are digit strings, so the longer one is the larger number. "10" beats "9"
            // without any parsing, and equal lengths fall back to a byte compare.
            if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
            if (const auto c = a[i].compare(b[i]); c != 0) return c <=> 0;
        } else if (na != nb) {
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (const auto c = a[i].compare(b[i]); c != 0) {
            return c <=> 0;
        }
    }
    return a.size() <=> b.size();
}

}  // namespace

// Example: "1.2.3-rc.1+b.5" gives build {"b","5"}, then pre {"rc","1"}, then the numbers 1, 2 and
// 3. Any failing part returns its own message, and nothing partial is returned.
std::expected<VersioneSemantica, std::string> VersioneSemantica::leggi(std::string_view testo) {
    VersioneSemantica v;
    std::string_view resto = testo;
    if (const auto piu = resto.find('+'); piu != std::string_view::npos) {
        v.build = dividi(resto.substr(piu + 1), '.');
        for (const auto& id : v.build)
            if (!identificatore(id)) return std::unexpected(fmt::format("metadati di build \"{}\" non validi", resto.substr(piu + 1)));
        resto = resto.substr(0, piu);
    }
    // The search runs only on text before '+', so a '-' inside build metadata is never taken as a
    // pre-release start. Later hyphens stay inside the pre-release identifiers.
    if (const auto meno = resto.find('-'); meno != std::string_view::npos) {
        v.pre = dividi(resto.substr(meno + 1), '.');
        for (const auto& id : v.pre) {
            if (!identificatore(id)) return std::unexpected(fmt::format("pre-release \"{}\" non valida", resto.substr(meno + 1)));
            if (cifre(id) && id.size() > 1 && id[0] == '0')
                return std::unexpected(fmt::format("l'identificatore di pre-release \"{}\" comincia con uno zero", id));
        }
        resto = resto.substr(0, meno);
    }
    const auto numeri = dividi(resto, '.');
    if (numeri.size() != 3) return std::unexpected(fmt::format("servono tre numeri separati da punti, qui ce ne sono {}", numeri.size()));
    static constexpr std::string_view NOMI[] = {"major", "minor", "patch"};
    std::uint64_t* campi[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = numero_semver(numeri[i], NOMI[i]);
        if (!n) return std::unexpected(n.error());
        *campi[i] = *n;
    }
    return v;
}

std::string VersioneSemantica::testo() const {
    std::string t = fmt::format("{}.{}.{}", major, minor, patch);
    // The first identifier gets the '-' or '+' prefix and each later one a '.'. Empty lists add
    // nothing.
    for (std::size_t i = 0; i < pre.size(); ++i) t += (i ? "." : "-") + pre[i];
    for (std::size_t i = 0; i < build.size(); ++i) t += (i ? "." : "+") + build[i];
    return t;
}

std::strong_ordering VersioneSemantica::operator<=>(const VersioneSemantica& b) const {
    // std::tie compares major, then minor, then patch, lexicographically.
    if (auto c = std::tie(major, minor, patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // A pre-release sorts below the same version without one.
    if (pre.empty() != b.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = confronta_identificatori(pre, b.pre); c != 0) return c;
    // Build identifiers take part in the order too, so "1.0.0" sorts below "1.0.0+b". Two versions
    // are equal only if every field matches.
    return confronta_identificatori(build, b.build);
}

}  // namespace aggiornamenti_core
