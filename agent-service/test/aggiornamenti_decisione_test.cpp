// The decision by version, minimum Windows and rollout bucket, and the pruning of old versions.
#include <sys/stat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <aggiornamenti_core/file.hpp>
#include <aggiornamenti_core/percorsi.hpp>
#include <tolva_agent/aggiornamenti/decisione.hpp>

#include "aggiornamenti_prova.hpp"

namespace {

using namespace tolva_agent::aggiornamenti;
namespace ac = aggiornamenti_core;
namespace fs = std::filesystem;

// Builds a Manifest with only the fields decidi reads in these tests. The defaults (minimum
// "0.0.0", rollout 100, iat 1000) let each case change one field while the others keep passing.
Manifest manifest(std::string versione, std::string min_os = "0.0.0", std::uint32_t rollout = 100, std::uint64_t iat = 1000) {
    Manifest m;
    m.version = std::move(versione);
    m.minOs = std::move(min_os);
    m.rolloutPercent = rollout;
    m.iat = iat;
    return m;
}

// A rollout key whose bucket is the one asked for.
std::string chiave_nel_secchio(std::uint32_t secchio) {
    // Tries the keys pc-0, pc-1, … in turn until secchio_rollout returns the wanted bucket. The
    // loop has no bound, so it ends only because some key lands in that bucket.
    for (int i = 0;; ++i)
        if (secchio_rollout("pc-" + std::to_string(i)) == secchio) return "pc-" + std::to_string(i);
}

// Runs decidi with a running version of 1.0.47, Windows 10.0.19045 and key "pc" unless told
// otherwise. It returns the refusal's testo(), or "si" when decidi refuses nothing, so a single
// string comparison covers both outcomes.
std::string esito(const Manifest& m, std::string_view mia = "1.0.47", VersioneWindows w = {10, 0, 19045}, std::string_view chiave = "pc",
                  std::optional<std::pair<std::string, std::uint64_t>> visto = std::nullopt) {
    const auto r = decidi(m, mia, w, chiave, visto);
    return r ? r->testo() : "si";
}

TEST(Decisione, VersioneVistoEWindows) {
    // The seen pair must match both version and iat to count as already seen: the same 1.0.48 with
    // iat 999 instead of 1000 is decided again.
    EXPECT_EQ(esito(manifest("1.0.48"), "1.0.47", {10, 0, 19045}, "pc", std::pair<std::string, std::uint64_t>{"1.0.48", 1000}),
              "gia_visto: il manifest della 1.0.48 e' quello di prima");
    EXPECT_EQ(esito(manifest("1.0.48"), "1.0.47", {10, 0, 19045}, "pc", std::pair<std::string, std::uint64_t>{"1.0.48", 999}), "si")
        << "a manifest signed again is decided afresh";
    EXPECT_EQ(esito(manifest("1.0.47")), "non_piu_recente: il canale offre la 1.0.47 e qui gira la 1.0.47");
    // A pre-release sits above the release before it and below its own release: 1.0.48-beta.1
    // passes over 1.0.47 but not over 1.0.48.
    EXPECT_EQ(esito(manifest("1.0.48-beta.1")), "si");
    EXPECT_EQ(esito(manifest("1.0.48-beta.1"), "1.0.48"), "non_piu_recente: il canale offre la 1.0.48-beta.1 e qui gira la 1.0.48");
    EXPECT_TRUE(esito(manifest("1.0.48"), "1.0").starts_with("versione_mia_storta: 1.0: "));
    EXPECT_EQ(esito(manifest("1.0.48", "10.0.22000")), "min_os: la 1.0.48 vuole Windows 10.0.22000 e qui c'e' 10.0.19045");
    // The minimum is read loosely: a single component, surrounding spaces, a fourth component and
    // a leading plus all pass against 10.0.19045.
    for (const char* buono : {"10.0.19045", "10", " 10.0.19045.1 ", "+10.0.0"}) EXPECT_EQ(esito(manifest("1.0.48", buono)), "si") << buono;
    // A fourth minOs component does not count against the build, so 10.0.22000.1 passes on build
    // 22000.
    EXPECT_EQ(esito(manifest("1.0.48", "10.0.22000.1"), "1.0.47", {10, 0, 22000}), "si");
    // Each of these minimum strings is refused as unreadable, including a component too large to
    // read.
    for (const char* storto : {"10.x", "10..1", "-1", "+", "10.0.99999999999"})
        EXPECT_EQ(esito(manifest("1.0.48", storto)), fmt::format("min_os_storto: il minOs \"{}\" non si legge", storto));
    // A Windows version of {0, 0, 0} is what the message ties to a failed RtlGetVersion. Against
    // it, only the minimum 0.0.0 passes, and 0.0.1 is already refused.
    EXPECT_EQ(esito(manifest("1.0.48", "0.0.0"), "1.0.47", {0, 0, 0}), "si") << "RtlGetVersion failed: only no minimum passes";
    EXPECT_EQ(esito(manifest("1.0.48", "0.0.1"), "1.0.47", {0, 0, 0}), "min_os: la 1.0.48 vuole Windows 0.0.1 e qui c'e' 0.0.0");
}

TEST(Decisione, SecchioDelRollout) {
    const std::string pc37 = chiave_nel_secchio(37);
    // Bucket 37 is outside a 37% rollout and inside a 38% one, so a PC is in only when its bucket
    // is below the percent. That leaves nobody in at 0% and bucket 99 in at 100%.
    EXPECT_EQ(esito(manifest("1.0.48", "0.0.0", 37), "1.0.47", {10, 0, 0}, pc37), "fuori_dal_rollout: questo PC sta al 37 e la 1.0.48 e' al 37%");
    EXPECT_EQ(esito(manifest("1.0.48", "0.0.0", 38), "1.0.47", {10, 0, 0}, pc37), "si");
    EXPECT_TRUE(esito(manifest("1.0.48", "0.0.0", 0), "1.0.47", {10, 0, 0}, chiave_nel_secchio(0)).starts_with("fuori_dal_rollout"));
    EXPECT_EQ(esito(manifest("1.0.48", "0.0.0", 100), "1.0.47", {10, 0, 0}, chiave_nel_secchio(99)), "si");
}

class Potatura : public prova_agg::Macchina {};

TEST_F(Potatura, TogliePacchettiEVociSuperateTranneIlPendente) {
    ac::Stato s;
    // "storta" is not a readable version and is pruned together with the versions that are
    // superseded.
    for (const char* v : {"1.0.45", "1.0.47", "1.0.49", "1.0.50", "storta"}) s.tentativi[v] = 1;
    s.fallite["1.0.49"] = {5, "no"};
    // A key shaped like a path is dropped from the state, but the file it would name outside the
    // downloads folder is left alone.
    s.tentativi["../../fuori"] = 1;
    const fs::path scaricati = ac::cartella_scaricati(dati);
    for (const char* v : {"1.0.45", "1.0.47", "1.0.49", "1.0.50"}) prova_agg::scrivi(scaricati / (std::string(v) + ".msi"), "x");
    prova_agg::scrivi(dati / "fuori.msi", "da non toccare");
    // The pending record names 1.0.47's package, so that file survives even though 1.0.47's state
    // entry is pruned.
    ASSERT_TRUE(ac::scrivi_pendente(dati, {"1.0.46", "1.0.47", scaricati / "1.0.47.msi", std::nullopt, 1, std::nullopt, std::nullopt}));

    // Running version 1.0.47, offered version 1.0.50. Every key below the offer goes, including
    // 1.0.49, which is above the running version, and its fallite entry. 1.0.50 stays. The result
    // comes back in key order.
    const auto potate = pota(dati, s, "1.0.47", std::string_view("1.0.50"));
    EXPECT_EQ(potate, (std::vector<std::string>{"../../fuori", "1.0.45", "1.0.47", "1.0.49", "storta"}));
    EXPECT_EQ(s.tentativi.size(), 1u);
    EXPECT_TRUE(s.fallite.empty());
    EXPECT_FALSE(fs::exists(scaricati / "1.0.45.msi"));
    EXPECT_TRUE(fs::exists(scaricati / "1.0.47.msi")) << "the package pendente.json names stays";
    EXPECT_FALSE(fs::exists(scaricati / "1.0.49.msi"));
    EXPECT_TRUE(fs::exists(scaricati / "1.0.50.msi"));
    EXPECT_TRUE(fs::exists(dati / "fuori.msi")) << "a key is never a path out of the downloads folder";
    EXPECT_TRUE(log->contiene("aggiornamenti: potate dallo stato le versioni ../../fuori, 1.0.45, 1.0.47, 1.0.49, storta"));

    ac::Stato senza_offerta;
    senza_offerta.tentativi["1.0.49"] = 1;
    senza_offerta.tentativi["1.0.46"] = 1;
    // With no offer, only versions not above the running version are pruned: 1.0.46 goes and
    // 1.0.49 stays.
    EXPECT_EQ(pota(dati, senza_offerta, "1.0.47", std::nullopt), std::vector<std::string>{"1.0.46"});
    EXPECT_EQ(senza_offerta.tentativi.count("1.0.49"), 1u);
}

// While pendente.json does not read, the package it may name is unknown: nothing is pruned, neither
// the versions nor their packages, until a round reads the record.
TEST_F(Potatura, UnPendenteCheNonSiLeggeNonFaPotareNiente) {
    ac::Stato s;
    s.tentativi["1.0.45"] = 1;
    s.fallite["1.0.46"] = {5, "no"};
    const ac::Stato prima = s;
    const fs::path scaricati = ac::cartella_scaricati(dati);
    for (const char* v : {"1.0.45", "1.0.46"}) prova_agg::scrivi(scaricati / (std::string(v) + ".msi"), "x");
    // A FIFO at pendente.json's path makes the record exist but fail to read.
    ASSERT_EQ(::mkfifo(ac::file_pendente(dati).c_str(), 0600), 0);

    EXPECT_TRUE(pota(dati, s, "1.0.47", std::nullopt).empty());
    // The state compares equal to the copy taken before the call, fallite entry included.
    EXPECT_EQ(s, prima);
    for (const char* v : {"1.0.45", "1.0.46"}) EXPECT_TRUE(fs::exists(scaricati / (std::string(v) + ".msi"))) << v;
    EXPECT_TRUE(log->contiene("aggiornamenti: pendente.json non si legge ("));
    EXPECT_FALSE(log->contiene("aggiornamenti: potate dallo stato"));

    fs::remove(ac::file_pendente(dati));
    // Once the FIFO is removed, the same call prunes both the tentativi key and the fallite key.
    EXPECT_EQ(pota(dati, s, "1.0.47", std::nullopt), (std::vector<std::string>{"1.0.45", "1.0.46"}));
    EXPECT_FALSE(fs::exists(scaricati / "1.0.45.msi"));
}

}  // namespace
