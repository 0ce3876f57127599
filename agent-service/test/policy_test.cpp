/*
 * Tests how policy.toml becomes a Policy in two stages. FilePolicy::da_testo parses the TOML into
 * a structure of optional fields: it skips unknown top-level keys and tables, but it rejects the
 * whole file for an unknown key or a wrong type inside a known table. leggi_policy reads the file,
 * parses it, runs value checks in a fixed order reporting only the first failure, and fills unset
 * fields with defaults. Errors form a chain: the file, then policy.toml malformato for parse
 * faults, then the detail with its line.
 */
#include <tolva_agent/policy/policy.hpp>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "policy_prova.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolva_agent::policy;
using policy_prova::CartellaTemporanea;

// ---- Structure of the document -----------------------------------------------------------

TEST(FilePolicyDaTesto, UnDocumentoVuotoHaIValoriDiDifetto) {
    // An empty document parses: every optional field stays unset, rights are false, and the port,
    // log level and diagnostics take 8080, info and on.
    const auto f = FilePolicy::da_testo("");
    ASSERT_TRUE(f) << f.error().testo();
    EXPECT_FALSE(f->mode);
    EXPECT_FALSE(f->rights.control);
    EXPECT_FALSE(f->rights.view);
    EXPECT_FALSE(f->rights.clipboard);
    EXPECT_FALSE(f->rights.files);
    EXPECT_EQ(f->signaling.porta, 8080);
    EXPECT_EQ(f->log.livello, "info");
    EXPECT_TRUE(f->log.diagnostica);
    EXPECT_FALSE(f->encoder.force);
    EXPECT_FALSE(f->cloud.api || f->cloud.signal || f->cloud.ca_file);
    EXPECT_FALSE(f->aggiornamenti.abilitati || f->aggiornamenti.canale || f->aggiornamenti.intervallo_ore ||
                 f->aggiornamenti.richiedi_authenticode || f->aggiornamenti.firmatario || f->aggiornamenti.url);
    EXPECT_FALSE(f->laboratorio.fallisci_avvio_versione);
}

// At this stage top-level names are case-sensitive and unknown ones are skipped, so Mode and
// [Rights] are simply ignored. String values keep their spaces, and port 0 and 65535 and the full
// 32-bit range of intervallo_ore all pass, because range checks come later. Dotted keys, inline
// tables and quoted keys are read like ordinary ones.
TEST(FilePolicyDaTesto, LeggeLeChiaviNoteEIgnoraIlResto) {
    struct Caso {
        const char* testo;
        std::function<void(const FilePolicy&)> verifica;
    };
    const Caso casi[] = {
        {"Mode = \"consent\"", [](const FilePolicy& f) { EXPECT_FALSE(f.mode); }},
        {"[Rights]\ncontrol = true", [](const FilePolicy& f) { EXPECT_FALSE(f.rights.control); }},
        {"[app]\nmode = \"consent\"\nurl = \"https://x\"\n[app.sotto]\nk = [1, 2]",
         [](const FilePolicy& f) { EXPECT_FALSE(f.mode); }},
        {"altro = 3\nmode = \" consent \"", [](const FilePolicy& f) { EXPECT_EQ(f.mode, " consent "); }},
        {"[signaling]", [](const FilePolicy& f) { EXPECT_EQ(f.signaling.porta, 8080); }},
        {"[signaling]\nporta = 0", [](const FilePolicy& f) { EXPECT_EQ(f.signaling.porta, 0); }},
        {"[signaling]\nporta = 65535", [](const FilePolicy& f) { EXPECT_EQ(f.signaling.porta, 65535); }},
        {"[aggiornamenti]\nintervallo_ore = 0", [](const FilePolicy& f) { EXPECT_EQ(f.aggiornamenti.intervallo_ore, 0u); }},
        {"[aggiornamenti]\nintervallo_ore = 4294967295",
         [](const FilePolicy& f) { EXPECT_EQ(f.aggiornamenti.intervallo_ore, 4294967295u); }},
        {"[log]\nlivello = \"\"", [](const FilePolicy& f) { EXPECT_EQ(f.log.livello, ""); }},
        {"[log]\ndiagnostica = false", [](const FilePolicy& f) { EXPECT_FALSE(f.log.diagnostica); }},
        {"[rights]\nfiles = false", [](const FilePolicy& f) { EXPECT_EQ(f.rights.files, false); }},
        {"\xEF\xBB\xBFmode = \"approval\"", [](const FilePolicy& f) { EXPECT_EQ(f.mode, "approval"); }},
        {"rights = { control = true, view = true }",
         [](const FilePolicy& f) { EXPECT_TRUE(f.rights.control && f.rights.view && !f.rights.clipboard); }},
        {"log.livello = \"debug\"", [](const FilePolicy& f) { EXPECT_EQ(f.log.livello, "debug"); }},
        {"\"mode\" = \"unattended\"", [](const FilePolicy& f) { EXPECT_EQ(f.mode, "unattended"); }},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.testo);
        const auto f = FilePolicy::da_testo(c.testo);
        ASSERT_TRUE(f) << f.error().testo();
        c.verifica(*f);
    }
}

// Inside a known table the key list is closed: a misspelled or extra key fails with its name in
// backticks. A number out of the field's range names the value, and a wrong type names the field.
// A known top-level name holding a scalar, array or date instead of a table names the table's
// type. Duplicate keys or tables and an unterminated string also fail.
TEST(FilePolicyDaTesto, RifiutaTuttoIlFilePerUnErroreDiStruttura) {
    struct Caso {
        const char* testo;
        const char* nel_messaggio;
    };
    const Caso casi[] = {
        {"[rights]\nControl = true", "`Control`"},
        {"[rights]\ncontrol = true\nview = true\nclipboard = true\nfiles = true\nquinto = false", "`quinto`"},
        {"[laboratorio]\nmode = \"consent\"", "`mode`"},
        {"[signaling]\nporta = 65536", "65536"},
        {"[signaling]\nporta = -1", "-1"},
        {"[signaling]\nporta = 8080.0", "signaling.porta"},
        {"[signaling]\nporta = \"8080\"", "signaling.porta"},
        {"[aggiornamenti]\nintervallo_ore = 4294967296", "4294967296"},
        {"[aggiornamenti]\nintervallo_ore = -6", "-6"},
        {"[log]\ndiagnostica = \"true\"", "log.diagnostica"},
        {"[log]\ndiagnostica = 1", "log.diagnostica"},
        {"cloud = \"https://x\"", "CloudFile"},
        {"log = \"info\"", "LogFile"},
        {"rights = [true, true, true]", "DirittiFile"},
        {"laboratorio = 1979-05-27", "LaboratorioFile"},
        {"mode = 1", "mode"},
        {"mode = \"consent\"\nmode = \"approval\"", ""},
        {"[rights]\n[rights]", ""},
        {"mode = \"consent", ""},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.testo);
        const auto f = FilePolicy::da_testo(c.testo);
        ASSERT_FALSE(f);
        // An empty expected fragment is always found, so for those cases only the failure itself
        // is checked.
        EXPECT_NE(f.error().testo().find(c.nel_messaggio), std::string::npos) << f.error().testo();
    }
}

// ---- Checks ------------------------------------------------------------------------------

class LeggiPolicy : public ::testing::Test {
protected:
    // Declared before file, because file is initialised from dati and members are initialised in
    // declaration order.
    CartellaTemporanea dati;
    fs::path file = dati / "policy.toml";

    // Writes the text into the temporary folder and reads it back through leggi_policy, so each
    // case goes through real file reading too.
    Risultato<Policy> leggi(std::string_view testo) {
        policy_prova::scrivi(file, testo);
        return leggi_policy(file);
    }
};

// Each case holds its own fault and every fault checked after it: only its own is reported.
TEST_F(LeggiPolicy, OgniRifiutoNelSuoOrdineConIlSuoMessaggio) {
    // Trace: 255 x, then backslash-t, a TOML escape that parses to one tab, then one x. That is
    // 257 characters, so the length fault is the one reported although the value also holds a
    // control character.
    const std::string lungo(257, 'x');
    const std::string firmatario_lungo = lungo.substr(0, 255) + "\\t" + "x";
    struct Difetto {
        std::string tabella;  // empty: top level
        std::string riga;
        std::string messaggio;
    };
    // Listed in the order leggi_policy checks them; the loop below depends on that order.
    const std::vector<Difetto> difetti = {
        {"", "", "policy.toml: manca il campo `mode`, che vale `unattended`, `approval` oppure `consent`"},
        {"", "mode = \" consent\"",
         "policy.toml: il campo `mode` vale \" consent\", che non è né `unattended`, né `approval`, né `consent`"},
        {"signaling", "porta = 0",
         "policy.toml: il campo `signaling.porta` vale 0, che vorrebbe dire una porta a caso a ogni avvio: il viewer non "
         "saprebbe dove collegarsi"},
        {"encoder", "force = \"MF\"",
         "policy.toml: il campo `encoder.force` vale \"MF\", e i valori possibili sono `software` e `mf`. L'encoder "
         "hardware non si forza: lo sceglie la sonda, che sa quale la macchina ha davvero"},
        {"cloud", "api = \" ftp://api.esempio.it \"",
         "policy.toml: il campo `cloud.api` vale \"ftp://api.esempio.it\", che non è un indirizzo http o https. È l'api a "
         "cui questo PC chiede di arruolarsi"},
        {"cloud", "signal = \"wss://signal.esempio.it/percorso\"",
         "policy.toml: il campo `cloud.signal` vale \"wss://signal.esempio.it/percorso\", che non è un indirizzo wss://: "
         "l'indirizzo del signal non porta un percorso: /agent lo aggiunge l'agent"},
        {"cloud", fmt::format("ca_file = \"{}\"", dati.percorso.string()),
         fmt::format("policy.toml: il campo `cloud.ca_file` indica {}, che non esiste o non è un file", dati.percorso.string())},
        {"aggiornamenti", "canale = \"Beta\"",
         "policy.toml: il campo `aggiornamenti.canale` vale \"Beta\", che non è né `stabile` né `beta`"},
        {"aggiornamenti", "intervallo_ore = 169",
         "policy.toml: il campo `aggiornamenti.intervallo_ore` vale 169, e deve stare fra 1 e 168 (una settimana)"},
        {"aggiornamenti", "url = \"ftp://rilasci\"",
         "policy.toml: il campo `aggiornamenti.url` vale \"ftp://rilasci\", che non è un indirizzo http o https"},
        {"aggiornamenti", fmt::format("firmatario = \"{}\"", firmatario_lungo),
         "policy.toml: il campo `aggiornamenti.firmatario` è lungo 257 caratteri, e un CN non passa i 256"},
        {"aggiornamenti", "firmatario = \"Tolva\\u0085Darevuv\"",
         "policy.toml: il campo `aggiornamenti.firmatario` contiene un a capo o un carattere di controllo, e un CN è una "
         "riga sola"},
        {"laboratorio", "fallisci_avvio_versione = \"1.0\"",
         "policy.toml: il campo `laboratorio.fallisci_avvio_versione` vale \"1.0\", che non è una versione x.y.z"},
    };
    for (std::size_t k = 0; k < difetti.size(); ++k) {
        SCOPED_TRACE(difetti[k].messaggio);
        // Case 0 has no mode at all and case 1 only the bad mode line; every later case starts
        // from a valid mode.
        std::string testo = k == 0 ? "" : k == 1 ? difetti[1].riga + "\n" : "mode = \"consent\"\n";
        std::map<std::string, std::string> tabelle;
        // Both firmatario faults cannot stand in one table: the later one joins only its own case.
        for (std::size_t j = std::max<std::size_t>(k, 2); j < difetti.size(); ++j)
            if (!(j == 11 && k != 11) && !(j == 10 && k == 11)) tabelle[difetti[j].tabella] += difetti[j].riga + "\n";
        // std::map writes tables alphabetically, not in check order, so the fault reported follows
        // the checks and not its position in the file.
        for (const auto& [nome, righe] : tabelle) testo += fmt::format("[{}]\n{}", nome, righe);

        const auto p = leggi(testo);
        ASSERT_FALSE(p) << testo;
        // The full text is the file path, a colon and the case's message.
        EXPECT_EQ(p.error().testo(), fmt::format("{}: {}", file.string(), difetti[k].messaggio)) << testo;
    }
}

// A missing file fails at reading, with the path in the message and code 2. The next two cases
// show the chain telling a read failure (two links, the leggo one first) from a parse failure (the
// path, then policy.toml malformato, then details).
TEST_F(LeggiPolicy, FileIlleggibileOMalformato) {
    auto p = leggi_policy(dati / "manca.toml");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().testo().starts_with(fmt::format("leggo {}: ", (dati / "manca.toml").string()))) << p.error().testo();
    EXPECT_EQ(p.error().codice(), 2);

    // An invalid byte sequence, even inside a TOML comment, stops the file at reading rather than
    // at parsing.
    p = leggi("mode = \"consent\"\n# \xC3\x28\n");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().catena().size(), 2u);
    EXPECT_EQ(p.error().catena()[0], fmt::format("leggo {}", file.string()));

    p = leggi("mode = \"consent\"\n[rights]\nControl = true\n");
    ASSERT_FALSE(p);
    ASSERT_GE(p.error().catena().size(), 3u);
    EXPECT_EQ(p.error().catena()[0], file.string());
    EXPECT_EQ(p.error().catena()[1], "policy.toml malformato");
}

// Letters outside a string, the likely slips of an Italian administrator: a plain parse error.
TEST_F(LeggiPolicy, LettereAccentateFuoriDaUnaStringaSonoUnErroreDiLettura) {
    // Each text puts non-ASCII characters where TOML expects a key or a bare value, and each must
    // come back as malformed with a third link giving the line.
    for (const char* testo : {"\xC3\xA8", "mode = \xC3\xA8\n", "modalit\xC3\xA0 = \"consent\"\n", "mode = \"consent\"\n[rights]\n\xC2\xA1 = 1\n",
                              "mode = \xE3\x80\x81\n", "mode = \xEF\xBC\x9F\n", "\xE2\x80\x8A\xC3\xA8 = 1\n"}) {
        const auto p = leggi(testo);
        ASSERT_FALSE(p) << testo;
        ASSERT_GE(p.error().catena().size(), 3u) << p.error().testo();
        EXPECT_EQ(p.error().catena()[1], "policy.toml malformato");
        EXPECT_TRUE(p.error().catena()[2].starts_with("riga ")) << p.error().testo();
    }
}

// The [app] table is ignored and only mode is set. The result equals prudente with mode approval
// and the fourth right of Diritti on, the default a file leaves when [rights] is absent, whereas
// prudente has all rights off.
TEST_F(LeggiPolicy, UnFileMinimoPrendeIValoriDiDifetto) {
    const auto p = leggi("mode = \"approval\"\n[app]\nurl = \"https://app.esempio.it\"\n");
    ASSERT_TRUE(p) << p.error().testo();
    Policy atteso = Policy::prudente();
    atteso.modo = Modo::Approval;
    atteso.diritti = Diritti{false, false, false, true};
    EXPECT_EQ(*p, atteso);
    EXPECT_EQ(p->cloud_api, API_INCORPORATA);
    EXPECT_EQ(p->cloud_signal, SIGNAL_INCORPORATO);
    EXPECT_EQ(p->porta_signaling, 8080);
    EXPECT_EQ(p->livello_log, "info");
    EXPECT_TRUE(p->diagnostica && p->abilitati);
    EXPECT_EQ(p->canale, Canale::Stabile);
    EXPECT_EQ(p->intervallo_ore, 6u);
    EXPECT_FALSE(p->richiedi_authenticode);
    EXPECT_TRUE(p->firmatario.empty() && p->url.empty());
    EXPECT_FALSE(p->ca_file || p->encoder_forzato || p->fallisci_avvio_versione);
}

// prudente is consent mode with every right off, plus the same defaults a minimal file gets for
// the other fields.
TEST(PolicyPrudente, ChiedeIlConsensoSenzaDiritti) {
    const Policy p = Policy::prudente();
    EXPECT_EQ(p.modo, Modo::Consent);
    EXPECT_EQ(p.diritti, (Diritti{false, false, false, false}));
    EXPECT_EQ(p.porta_signaling, 8080);
    EXPECT_EQ(p.livello_log, "info");
    EXPECT_TRUE(p.diagnostica && p.abilitati);
    EXPECT_EQ(p.cloud_api, API_INCORPORATA);
    EXPECT_EQ(p.cloud_signal, SIGNAL_INCORPORATO);
    EXPECT_EQ(p.canale, Canale::Stabile);
    EXPECT_EQ(p.intervallo_ore, 6u);
    EXPECT_FALSE(p.richiedi_authenticode);
    EXPECT_TRUE(p.firmatario.empty() && p.url.empty());
    EXPECT_FALSE(p.ca_file || p.encoder_forzato || p.fallisci_avvio_versione);
}

TEST_F(LeggiPolicy, ValoriAccettatiEComeArrivanoNellaPolicy) {
    // A file holding only a header line is enough for ca_file to pass.
    const fs::path ca = dati / "ca.pem";
    policy_prova::scrivi(ca, "-----BEGIN CERTIFICATE-----\n");
    std::string cn_256;
    // 256 copies of a two-byte letter make 512 bytes but 256 characters; the value passes, so the
    // CN limit counts characters.
    for (int i = 0; i < 256; ++i) cn_256 += "è";
    struct Caso {
        std::string righe;
        std::function<void(const Policy&)> verifica;
    };
    const Caso casi[] = {
        {"[signaling]\nporta = 65535", [](const Policy& p) { EXPECT_EQ(p.porta_signaling, 65535); }},
        {"[encoder]\nforce = \"mf\"", [](const Policy& p) { EXPECT_EQ(p.encoder_forzato, ForzaEncoder::Mf); }},
        {"[cloud]\napi = \" \t \"", [](const Policy& p) { EXPECT_EQ(p.cloud_api, API_INCORPORATA); }},
        {"[cloud]\napi = \"  http://api.esempio.it/ \"", [](const Policy& p) { EXPECT_EQ(p.cloud_api, "http://api.esempio.it/"); }},
        {"[cloud]\napi = \"http://\"", [](const Policy& p) { EXPECT_EQ(p.cloud_api, "http://"); }},
        {"[cloud]\nsignal = \" wss://signal.esempio.it:9443// \"",
         [](const Policy& p) { EXPECT_EQ(p.cloud_signal, "wss://signal.esempio.it:9443"); }},
        {"[cloud]\nsignal = \"\"", [](const Policy& p) { EXPECT_EQ(p.cloud_signal, SIGNAL_INCORPORATO); }},
        {fmt::format("[cloud]\nca_file = \" {} \"", ca.string()), [&](const Policy& p) { EXPECT_EQ(p.ca_file, ca); }},
        {"[aggiornamenti]\ncanale = \" beta \"", [](const Policy& p) { EXPECT_EQ(p.canale, Canale::Beta); }},
        {"[aggiornamenti]\ncanale = \"\"", [](const Policy& p) { EXPECT_EQ(p.canale, Canale::Stabile); }},
        {"[aggiornamenti]\nintervallo_ore = 1", [](const Policy& p) { EXPECT_EQ(p.intervallo_ore, 1u); }},
        {"[aggiornamenti]\nintervallo_ore = 168", [](const Policy& p) { EXPECT_EQ(p.intervallo_ore, 168u); }},
        {"[aggiornamenti]\nurl = \"http://\"", [](const Policy& p) { EXPECT_EQ(p.url, "http:"); }},
        {"[aggiornamenti]\nurl = \" https://rilasci.esempio.it/canale/// \"",
         [](const Policy& p) { EXPECT_EQ(p.url, "https://rilasci.esempio.it/canale"); }},
        {"[aggiornamenti]\nabilitati = false\nrichiedi_authenticode = true",
         [](const Policy& p) { EXPECT_TRUE(!p.abilitati && p.richiedi_authenticode); }},
        {fmt::format("[aggiornamenti]\nfirmatario = \" {} \"", cn_256), [&](const Policy& p) { EXPECT_EQ(p.firmatario, cn_256); }},
        {"[laboratorio]\nfallisci_avvio_versione = \" 007.00.47 \"",
         [](const Policy& p) { EXPECT_EQ(p.fallisci_avvio_versione, "007.00.47"); }},
        {"[rights]\ncontrol = true\nfiles = false",
         [](const Policy& p) { EXPECT_EQ(p.diritti, (Diritti{true, false, false, false})); }},
        {"[log]\nlivello = \"debug\"\ndiagnostica = false",
         [](const Policy& p) { EXPECT_TRUE(p.livello_log == "debug" && !p.diagnostica); }},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.righe);
        const auto p = leggi("mode = \"unattended\"\n" + c.righe + "\n");
        ASSERT_TRUE(p) << p.error().testo();
        EXPECT_EQ(p->modo, Modo::Unattended);
        c.verifica(*p);
    }
}

// Each fails a value check, not parsing: the chain has exactly two links, the path and a message
// naming the field. mode is case-sensitive, a signal address may not carry user info, and a
// version must be exactly three dot-separated groups of digits.
TEST_F(LeggiPolicy, ValoriRifiutatiDaiControlliFini) {
    const char* casi[] = {
        "mode = \"Consent\"",
        "mode = \"consent\"\n[encoder]\nforce = \"hardware\"",
        "mode = \"consent\"\n[aggiornamenti]\nintervallo_ore = 0",
        "mode = \"consent\"\n[aggiornamenti]\nfirmatario = \"riga\\tsola\"",
        "mode = \"consent\"\n[cloud]\nca_file = \"/non/esiste/ca.pem\"",
        "mode = \"consent\"\n[cloud]\nsignal = \"wss://utente@host\"",
        "mode = \"consent\"\n[laboratorio]\nfallisci_avvio_versione = \"1.0.47.1\"",
        "mode = \"consent\"\n[laboratorio]\nfallisci_avvio_versione = \"1..47\"",
        "mode = \"consent\"\n[laboratorio]\nfallisci_avvio_versione = \"1.0.4a\"",
        "mode = \"consent\"\n[laboratorio]\nfallisci_avvio_versione = \"v1.0.47\"",
    };
    for (const char* c : casi) {
        SCOPED_TRACE(c);
        const auto p = leggi(c);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().catena().size(), 2u) << p.error().testo();
        EXPECT_TRUE(p.error().catena()[1].starts_with("policy.toml: il campo")) << p.error().testo();
    }
}

// Modes order as Unattended < Approval < Consent, each text maps back to its mode, and a
// capitalised name is rejected.
TEST(Modo, TestiEOrdine) {
    EXPECT_LT(Modo::Unattended, Modo::Approval);
    EXPECT_LT(Modo::Approval, Modo::Consent);
    for (const Modo m : {Modo::Unattended, Modo::Approval, Modo::Consent}) EXPECT_EQ(modo_da_testo(testo(m)), m);
    EXPECT_FALSE(modo_da_testo("Consent"));
    EXPECT_EQ(testo(Canale::Beta), "beta");
    EXPECT_EQ(testo(ForzaEncoder::Software), "software");
}

}  // namespace
