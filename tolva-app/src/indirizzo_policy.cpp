#include <tolva_darevuv/indirizzo.hpp>

#include <piattaforma/file.hpp>

namespace tolva_darevuv::main {

namespace {
// The limit the agent reads the same file with: a policy is a few lines.
constexpr std::size_t LIMITE_POLICY = 1024 * 1024;
}  // namespace

EsitoIndirizzo indirizzo_da_policy(const std::filesystem::path& percorso_policy) {
    return indirizzo_da_lettura(percorso_policy, piattaforma::file::leggi(percorso_policy, LIMITE_POLICY));
}

}  // namespace tolva_darevuv::main
