#pragma once
// What an enrolment receives from its caller: where the token comes from, the HTTP transport, the
// protected writer of identita.json, the key's name and holders, the retry budget and the sleeper.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <cloud_link/http.hpp>
#include <comune/errore.hpp>
#include <identita_win/chiave.hpp>
#include <identita_win/identita.hpp>

namespace tolva_agent::arruolamento {

using comune::Risultato;
using Durata = std::chrono::nanoseconds;

// The limit that the installer's name and --arruola's --nome share, in UTF-16 units.
inline constexpr std::size_t LUNGHEZZA_MASSIMA_NOME = 256;
inline constexpr std::string_view CHIAVE_ARRUOLAMENTO = "SOFTWARE\\Tolva Darevuv\\Arruolamento";

struct TokenArruolamento {
    std::string token;
    std::optional<std::string> nome;
};

class FonteToken {
public:
    virtual ~FonteToken() = default;
    // Nothing when there is no token.
    virtual Risultato<std::optional<TokenArruolamento>> leggi() = 0;
    virtual Risultato<void> dimentica() = 0;
};

class Dormiente {
public:
    virtual ~Dormiente() = default;
    virtual void dormi(Durata d) = 0;
};

// The parameters of one enrolment. It refers to what its builder keeps alive for the whole call.
struct ContestoArruolamento {
    Durata attesa_iniziale;
    Durata attesa_massima;
    std::uint32_t tentativi;
    FonteToken& fonte_token;
    cloud_link::http::TrasportoHttp& trasporto;
    identita_win::ScrittoreProtetto& scrittore;
    std::string_view nome_chiave;
    std::span<const identita_win::Custode> custodi;
    Dormiente& dormiente;
};

// ---- The service's implementations --------------------------------------------------------------

// The installer's values under HKLM\SOFTWARE\Tolva Darevuv\Arruolamento.
Risultato<std::optional<TokenArruolamento>> leggi_token_registro();
Risultato<void> dimentica_token_registro();

class TokenDalRegistro final : public FonteToken {
public:
    Risultato<std::optional<TokenArruolamento>> leggi() override { return leggi_token_registro(); }
    Risultato<void> dimentica() override { return dimentica_token_registro(); }
};

// A token handed over by --arruola or the desktop application; forgetting it does nothing.
class TokenDato final : public FonteToken {
public:
    explicit TokenDato(TokenArruolamento token) : token_(std::move(token)) {}
    Risultato<std::optional<TokenArruolamento>> leggi() override { return leggi_token_dato(); }
    Risultato<void> dimentica() override { return {}; }
    Risultato<std::optional<TokenArruolamento>> leggi_token_dato() const { return std::optional(token_); }

private:
    TokenArruolamento token_;
};

// identita.json with the list for SYSTEM and Administrators only, checked after writing.
Risultato<void> scrivi_protetto(const std::filesystem::path& percorso, std::string_view contenuto);
// The list read back; nothing (and a WARN) when it cannot be confirmed.
std::optional<std::string> verifica_dacl_identita(const std::filesystem::path& percorso);

class ScrittoreIdentita final : public identita_win::ScrittoreProtetto {
public:
    Risultato<void> scrivi(const std::filesystem::path& percorso, std::string_view contenuto) override {
        return scrivi_protetto(percorso, contenuto);
    }
    std::optional<std::string> verifica(const std::filesystem::path& percorso) override {
        return verifica_dacl_identita(percorso);
    }
};

// A plain sleep of the calling thread.
void dormi(Durata d);

class DormienteFilo final : public Dormiente {
public:
    void dormi(Durata d) override { arruolamento::dormi(d); }
};

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ (1970-01-01T00:00:00Z before 1970).
std::string adesso_rfc3339();
std::string rfc3339_di(std::int64_t secondi_unix);

// A REG_SZ value under HKLM, cut at its first NUL and trimmed; nothing when the key or value is
// missing or the text is blank.
Risultato<std::optional<std::string>> leggi_valore_hklm(std::string_view sottochiave, std::string_view valore);

// ---- The three ways the system builds a context -------------------------------------------------

// Owns what a context refers to; built and dropped around one enrolment.
struct Preparato {
    std::shared_ptr<cloud_link::http::ClientHttp> client;
    std::unique_ptr<FonteToken> fonte;
    ScrittoreIdentita scrittore;
    DormienteFilo dormiente;
    ContestoArruolamento contesto;

    Preparato(std::shared_ptr<cloud_link::http::ClientHttp> c, std::unique_ptr<FonteToken> f, Durata massima,
              std::uint32_t tentativi);
    Preparato(const Preparato&) = delete;
    Preparato& operator=(const Preparato&) = delete;
};

// The service's start-up thread: registry token, waits up to 60 s, attempts without end.
Risultato<std::unique_ptr<Preparato>> prepara_all_avvio();
// --arruola and the desktop application: the given token, waits up to 4 s, three attempts.
Risultato<std::unique_ptr<Preparato>> prepara_con_token(TokenArruolamento token);

}  // namespace tolva_agent::arruolamento
