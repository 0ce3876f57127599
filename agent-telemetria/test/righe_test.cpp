// Log lines, their stored form and the /v1/logs body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_telemetria/righe.hpp"

namespace {

using namespace agent_telemetria;

// `ts_iso` turns milliseconds since the epoch into UTC ISO-8601 with milliseconds, leap day
// 2000-02-29 included. Any value past 253'402'300'799'999, the last millisecond of year 9999, is
// clamped to that moment, up to UINT64_MAX.
TEST(TsIso, Date) {
    struct Caso {
        std::uint64_t ms;
        const char* testo;
    };
    for (const auto& c : {Caso{0, "1970-01-01T00:00:00.000Z"}, Caso{1, "1970-01-01T00:00:00.001Z"},
                          Caso{951'782'400'000, "2000-02-29T00:00:00.000Z"}, Caso{1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
                          Caso{253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
                          Caso{253'402'300'800'000, "9999-12-31T23:59:59.999Z"}, Caso{UINT64_MAX, "9999-12-31T23:59:59.999Z"}}) {
        EXPECT_EQ(righe::ts_iso(c.ms), c.testo) << c.ms;
    }
}

// A line at 1 ms, which renders as "1970-01-01T00:00:00.001Z" in a body.
Riga riga(Json fields = Json::object()) {
    Riga r;
    r.ts_ms = 1;
    r.level = "warn";
    r.target = "t";
    r.msg = "m";
    r.fields = std::move(fields);
    return r;
}

// In the /v1/logs body every key is in byte order, including the keys inside "fields" ("b" set
// before "a" comes out after it). "hostname" and "cloudDeviceId" appear only when set. The cloud
// id is process-wide state, so it is reset to nullopt around each use and cannot leak into other
// tests.
TEST(CorpoLogs, ChiaviInOrdineECampiFacoltativi) {
    ConfigTelemetria c;
    c.device_id = "d";
    c.agent_version = "v";
    imposta_cloud_device_id(std::nullopt);
    Json campi = Json::object();
    campi["b"] = 1;
    campi["a"] = 2;
    const std::vector<Riga> r{riga(campi)};
    EXPECT_EQ(righe::corpo_logs("servizio", r, c).dump(),
              R"({"agentVersion":"v","deviceId":"d","entries":[{"fields":{"a":2,"b":1},"level":"warn","msg":"m","target":"t","ts":"1970-01-01T00:00:00.001Z"}],"process":"servizio"})");
    c.hostname = "PC";
    imposta_cloud_device_id("cloud");
    const auto corpo = righe::corpo_logs("servizio", {}, c);
    imposta_cloud_device_id(std::nullopt);
    EXPECT_EQ(corpo.dump(), R"({"agentVersion":"v","cloudDeviceId":"cloud","deviceId":"d","entries":[],"hostname":"PC","process":"servizio"})");
}

// The stored form keeps a fixed key order, process then entries, and ts_ms, level, target, msg,
// fields within each line; only the contents of "fields" come out sorted.
TEST(Lotto, FormaSalvataERilettura) {
    const LottoSuDisco l{"servizio", {riga(Json{{"z", 1}, {"a", "x"}})}};
    const auto testo = righe::testo_lotto(l);
    EXPECT_EQ(testo, R"({"process":"servizio","entries":[{"ts_ms":1,"level":"warn","target":"t","msg":"m","fields":{"a":"x","z":1}}]})");
    const auto letto = righe::leggi_lotto(testo);
    ASSERT_TRUE(letto);
    EXPECT_EQ(letto->process, "servizio");
    EXPECT_EQ(letto->entries.at(0).fields, l.entries[0].fields);
    // Any order, and a key the record does not declare is skipped.
    EXPECT_TRUE(righe::leggi_lotto(R"({"entries":[{"fields":{},"msg":"","target":"t","level":"info","ts_ms":5,"altro":1}],"process":"p"})"));
}

// Rejected: a line without "fields", a duplicated key, a negative or fractional "ts_ms", a
// non-string "level", "entries" that is not an array, and a record without "process".
TEST(Lotto, FormeIlleggibili) {
    for (const auto* testo : {
             R"({"process":"p","entries":[{"ts_ms":1,"level":"info","target":"t","msg":""}]})",
             R"({"process":"p","entries":[{"ts_ms":1,"level":"info","level":"warn","target":"t","msg":"","fields":{}}]})",
             R"({"process":"p","entries":[{"ts_ms":-1,"level":"info","target":"t","msg":"","fields":{}}]})",
             R"({"process":"p","entries":[{"ts_ms":1.5,"level":"info","target":"t","msg":"","fields":{}}]})",
             R"({"process":"p","entries":[{"ts_ms":1,"level":3,"target":"t","msg":"","fields":{}}]})",
             R"({"process":"p","entries":{}})",
             R"({"entries":[]})",
         }) {
        EXPECT_FALSE(righe::leggi_lotto(testo)) << testo;
    }
}

}  // namespace
