#pragma once
// Test support for the installer and Authenticode stand-ins: a temporary Windows-like root (data
// folder, layer folder, registry store, System32 with the stand-in programs), real MSI packages
// built with wixl, and a certificate authority and signers made with openssl for osslsigncode.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cartella_prova.hpp>
#include <lentezza_prova.hpp>
#include <piattaforma/processo.hpp>

namespace prova {

namespace fs = std::filesystem;

inline constexpr const char* UPGRADE_CODE = "{5C1F3A88-7B2E-4D90-A6E3-1F0B9D27C4E6}";

// Runs a program (absolute path) and returns its exit code; its output goes to `registro`.
inline std::uint32_t esegui(const fs::path& programma, std::vector<std::string> argomenti, const fs::path& registro = "/dev/null") {
    piattaforma::processo::Comando c;
    c.programma = programma;
    c.argomenti = std::move(argomenti);
    if (registro != "/dev/null") c.uscita = registro;
    const auto limite = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(120) * lentezza());
    const auto r = piattaforma::processo::esegui_e_aspetta(c, limite, std::chrono::milliseconds(10));
    if (!r || !*r) return 0xFFFFFFFF;
    return **r;
}

// A program's run with the most memory it held: its Windows exit code (0xFFFFFFFF when it did
// not start or end in time, then ended) and the peak resident size, in bytes, of the process and
// of the children it waited for. A bound on memory where an address-space cap cannot be set: the
// sanitizers reserve terabytes of it before main.
struct EsecuzioneMisurata {
    std::uint32_t codice = 0xFFFFFFFF;
    std::uint64_t picco_residente = 0;
};
inline EsecuzioneMisurata esegui_misurando(const fs::path& programma, std::vector<std::string> argomenti, const fs::path& registro) {
    piattaforma::processo::Comando c;
    c.programma = programma;
    c.argomenti = std::move(argomenti);
    c.uscita = registro;
    EsecuzioneMisurata m;
    const auto pid = piattaforma::processo::avvia(c);
    if (!pid) return m;
    const auto fine = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(120) * lentezza());
    int stato = 0;
    rusage uso{};
    for (bool finito = false; !finito;) {
        const pid_t r = ::wait4(*pid, &stato, WNOHANG, &uso);
        if (r < 0 && errno != EINTR) return m;
        finito = r == *pid;
        if (!finito && std::chrono::steady_clock::now() >= fine) {
            ::kill(*pid, SIGKILL);
            ::wait4(*pid, &stato, 0, &uso);
            m.picco_residente = static_cast<std::uint64_t>(uso.ru_maxrss) * 1024;
            return m;
        }
        if (!finito) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m.codice = piattaforma::processo::codice_windows(stato);
    m.picco_residente = static_cast<std::uint64_t>(uso.ru_maxrss) * 1024;
    return m;
}

inline std::string leggi(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void scrivi(const fs::path& p, std::string_view testo) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << testo;
}

// Builds `msi` from the WiX text `wxs` in the work folder `lavoro`, where the payload's files lie.
inline fs::path costruisci_msi(const fs::path& lavoro, std::string_view wxs, const fs::path& msi) {
    scrivi(lavoro / "prodotto.wxs", wxs);
    // wixl takes the payload's sources relative to its working folder.
    const auto codice = esegui("/bin/sh", {"-c", "cd \"$1\" && exec /usr/bin/wixl -a x64 -o \"$2\" prodotto.wxs", "sh", lavoro.string(), msi.string()},
                               lavoro / "wixl.log");
    EXPECT_EQ(codice, 0u) << leggi(lavoro / "wixl.log");
    return msi;
}

// A real MSI of the product at `versione`, with one file that names its version.
inline fs::path crea_msi(const fs::path& cartella, const std::string& versione, const std::string& upgrade = UPGRADE_CODE) {
    const fs::path lavoro = cartella / ("sorgente-" + versione);
    fs::create_directories(lavoro);
    scrivi(lavoro / "versione.txt", versione + "\n");
    return costruisci_msi(lavoro, fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tolva Darevuv" Language="1033" Version="{0}" Manufacturer="Tolva Darevuv" UpgradeCode="{1}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="dati.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Tolva Darevuv">
          <Component Id="Versione" Guid="*">
            <File Id="Versione" Name="versione.txt" Source="versione.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Tutto" Level="1"><ComponentRef Id="Versione"/></Feature>
  </Product>
</Wix>
)",
                                                versione, upgrade),
                         cartella / (versione + ".msi"));
}

struct Certificato {
    fs::path cert;
    fs::path chiave;
};

inline Certificato crea_autorita(const fs::path& cartella, const std::string& nome) {
    fs::create_directories(cartella);
    const Certificato ca{cartella / (nome + ".pem"), cartella / (nome + ".key")};
    const auto codice = esegui("/usr/bin/openssl",
                               {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.chiave.string(), "-out", ca.cert.string(),
                                "-days", "3", "-subj", "/CN=" + nome, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                "keyUsage=critical,keyCertSign,cRLSign"},
                               cartella / "openssl.log");
    EXPECT_EQ(codice, 0u) << leggi(cartella / "openssl.log");
    return ca;
}

// A code-signing certificate issued by `ca` for `soggetto` ("/C=IT/O=Tolva/CN=...").
inline Certificato crea_firmatario(const fs::path& cartella, const Certificato& ca, const std::string& nome, const std::string& soggetto) {
    const Certificato f{cartella / (nome + ".pem"), cartella / (nome + ".key")};
    const fs::path csr = cartella / (nome + ".csr"), ext = cartella / (nome + ".ext"), log = cartella / "openssl.log";
    scrivi(ext, "extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\nbasicConstraints=CA:FALSE\n");
    EXPECT_EQ(esegui("/usr/bin/openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", f.chiave.string(), "-out", csr.string(), "-subj", soggetto}, log), 0u)
        << leggi(log);
    EXPECT_EQ(esegui("/usr/bin/openssl", {"x509", "-req", "-in", csr.string(), "-CA", ca.cert.string(), "-CAkey", ca.chiave.string(),
                                          "-CAcreateserial", "-out", f.cert.string(), "-days", "2", "-extfile", ext.string()},
                     log),
              0u)
        << leggi(log);
    return f;
}

// A current revocation list of `ca` (PEM, in force for two days) that lists `revocati`; with
// `scaduta` its next update was due an hour ago.
inline fs::path crea_revoche(const fs::path& cartella, const Certificato& ca, const std::vector<Certificato>& revocati = {},
                             bool scaduta = false) {
    const fs::path db = cartella / ("revoche-" + ca.cert.stem().string() + "-" + std::to_string(revocati.size()) + (scaduta ? "-scaduta" : ""));
    fs::create_directories(db);
    scrivi(db / "index.txt", "");
    scrivi(db / "crlnumber", "01\n");
    scrivi(db / "ca.cnf", fmt::format("[ca]\ndefault_ca = prova\n[prova]\ndatabase = {0}/index.txt\ncrlnumber = {0}/crlnumber\n"
                                      "default_md = sha256\ndefault_crl_days = 2\n",
                                      db.string()));
    const fs::path log = db / "openssl.log", crl = db / "revoche.pem";
    const std::vector<std::string> ca_args{"-config", (db / "ca.cnf").string(), "-cert", ca.cert.string(), "-keyfile", ca.chiave.string()};
    for (const auto& r : revocati) {
        auto a = std::vector<std::string>{"ca"};
        a.insert(a.end(), ca_args.begin(), ca_args.end());
        a.insert(a.end(), {"-revoke", r.cert.string()});
        EXPECT_EQ(esegui("/usr/bin/openssl", a, log), 0u) << leggi(log);
    }
    auto a = std::vector<std::string>{"ca"};
    a.insert(a.end(), ca_args.begin(), ca_args.end());
    a.insert(a.end(), {"-gencrl", "-out", crl.string()});
    if (scaduta) {
        const auto utc = [](std::time_t t) {
            char testo[32];
            std::strftime(testo, sizeof testo, "%Y%m%d%H%M%SZ", std::gmtime(&t));
            return std::string(testo);
        };
        const std::time_t ora = std::time(nullptr);
        a.insert(a.end(), {"-crl_lastupdate", utc(ora - 7200), "-crl_nextupdate", utc(ora - 3600)});
    }
    EXPECT_EQ(esegui("/usr/bin/openssl", a, log), 0u) << leggi(log);
    return crl;
}

// The layer's trust store (under TOLVA_PIATTAFORMA, as RadiceProva sets it): `ca` as the one root,
// and `revoche` as its revocation lists, replacing whatever lists were there.
inline void fidati(const fs::path& cartella_piattaforma, const Certificato& ca, const std::vector<fs::path>& revoche) {
    scrivi(cartella_piattaforma / "fiducia" / "autorita.pem", leggi(ca.cert));
    const fs::path cartella = cartella_piattaforma / "fiducia" / "revoche";
    fs::remove_all(cartella);
    fs::create_directories(cartella);
    int n = 0;
    for (const auto& r : revoche) fs::copy_file(r, cartella / (std::to_string(++n) + ".pem"));
}

// Signs `msi` into `uscita`; with `annidata` the signature is added beside the one already there.
inline fs::path firma(const fs::path& msi, const Certificato& f, const fs::path& uscita, bool annidata = false) {
    std::vector<std::string> a{"sign"};
    if (annidata) a.push_back("-nest");
    for (const auto& x : {std::string("-certs"), f.cert.string(), std::string("-key"), f.chiave.string(), std::string("-in"), msi.string(),
                          std::string("-out"), uscita.string()})
        a.push_back(x);
    const fs::path log = uscita.parent_path() / "osslsigncode.log";
    EXPECT_EQ(esegui("/usr/bin/osslsigncode", a, log), 0u) << leggi(log);
    return uscita;
}

// A temporary root that the platform layer and the update code take for the machine: ProgramData,
// the layer's folder, the registry store, and %SystemRoot%\System32 with the stand-in programs.
class RadiceProva {
public:
    RadiceProva() {
        imposta("ProgramData", cartella_.percorso() / "ProgramData");
        imposta("TOLVA_PIATTAFORMA", cartella_.percorso() / "piattaforma");
        imposta("TOLVA_REGISTRO", cartella_.percorso() / "registro");
        imposta("SystemRoot", cartella_.percorso() / "Windows");
        imposta("ProgramFiles", cartella_.percorso() / "Program Files");
        fs::create_directories(system32());
        if (const char* bin = std::getenv("TOLVA_BIN")) {
            for (const char* nome : {"msiexec.exe", "schtasks.exe"}) {
                std::error_code ec;
                fs::create_symlink(fs::path(bin) / nome, system32() / nome, ec);
            }
        }
    }
    const fs::path& percorso() const { return cartella_.percorso(); }
    fs::path dati() const { return cartella_.percorso() / "ProgramData" / "Tolva Darevuv"; }
    fs::path system32() const { return cartella_.percorso() / "Windows" / "System32"; }
    fs::path programmi() const { return cartella_.percorso() / "Program Files"; }

private:
    static void imposta(const char* nome, const fs::path& valore) { ::setenv(nome, valore.c_str(), 1); }
    CartellaProva cartella_;
};

}  // namespace prova
