// schtasks.exe on this system: /create /tn NAME /xml FILE [/f] checks and stores a task definition,
// /delete /tn NAME [/f] removes it. /esegui-dovute is the layer's runner, which the timer of the
// installed system calls once a minute: it starts the actions of the tasks that are due.
// Exit codes as schtasks.exe gives them: 0 done, 1 refused or failed.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <piattaforma/attivita.hpp>
#include <piattaforma/file.hpp>

namespace att = piattaforma::attivita;

namespace {

constexpr const char* USO =
    "uso: schtasks.exe /create /tn <nome> /xml <file> [/f]\n"
    "     schtasks.exe /delete /tn <nome> [/f]\n"
    "     schtasks.exe /esegui-dovute\n";

std::string minuscolo(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Richiesta {
    std::string verbo;
    std::optional<std::string> nome;
    std::optional<std::string> xml;
    bool forza = false;
};

std::optional<Richiesta> leggi_riga(int argc, char** argv) {
    Richiesta r;
    for (int i = 1; i < argc; ++i) {
        const std::string m = minuscolo(argv[i]);
        if (m == "/create" || m == "/delete" || m == "/esegui-dovute") {
            if (!r.verbo.empty()) return std::nullopt;
            r.verbo = m;
        } else if (m == "/tn" && i + 1 < argc) r.nome = argv[++i];
        else if (m == "/xml" && i + 1 < argc) r.xml = argv[++i];
        else if (m == "/f") r.forza = true;
        else return std::nullopt;
    }
    if (r.verbo == "/create" && r.nome && r.xml) return r;
    if (r.verbo == "/delete" && r.nome && !r.xml) return r;
    if (r.verbo == "/esegui-dovute" && !r.nome && !r.xml && !r.forza) return r;
    return std::nullopt;
}

int errore(const std::string& testo) {
    std::fputs(("ERRORE: " + testo + "\n").c_str(), stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto r = leggi_riga(argc, argv);
    if (!r) {
        std::fputs("ERRORE: argomenti non validi.\n", stderr);
        std::fputs(USO, stderr);
        return 1;
    }
    if (r->verbo == "/create") {
        // Only a regular file of a definition's size: a folder, a FIFO or a huge file is refused unread.
        const auto byte = piattaforma::file::leggi(*r->xml, att::LIMITE_DEFINIZIONE);
        if (!byte && comune::non_trovato(byte.error())) return errore(fmt::format("il file {} non si apre.", *r->xml));
        if (!byte) return errore(fmt::format("il file {} non si legge: {}", *r->xml, byte.error().testo()));
        if (auto c = att::crea(*r->nome, *byte, r->forza); !c) return errore(c.error().testo());
        std::printf("OPERAZIONE RIUSCITA: l'attivita' pianificata \"%s\" e' stata creata.\n", r->nome->c_str());
        return 0;
    }
    if (r->verbo == "/delete") {
        if (auto t = att::togli(*r->nome); !t) return errore(t.error().testo());
        std::printf("OPERAZIONE RIUSCITA: l'attivita' pianificata \"%s\" e' stata eliminata.\n", r->nome->c_str());
        return 0;
    }
    std::vector<comune::Errore> errori;
    for (const auto& nome : att::esegui_dovute(std::chrono::system_clock::now(), &errori)) std::printf("avviata: %s\n", nome.c_str());
    std::fflush(stdout);
    for (const auto& e : errori) errore(e.testo());
    return errori.empty() ? 0 : 1;
}
