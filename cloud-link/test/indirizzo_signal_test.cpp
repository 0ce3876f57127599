#include <cloud_link/indirizzo_signal.hpp>

#include <gtest/gtest.h>

namespace {

using cloud_link::collegamento::indirizzo_del_signal;

struct Caso {
    const char* indirizzo;
    // Each case is checked for an exact match on the whole string, either the endpoint or the
    // error text.
    const char* atteso;  // the endpoint, or the error text
    bool valido;
};

TEST(IndirizzoDelSignal, AccettaORifiutaConIlTestoGiusto) {
    const Caso casi[] = {
        {"wss://signal.esempio.it", "wss://signal.esempio.it/agent", true},
        {"  wss://signal.esempio.it:8443\t\n", "wss://signal.esempio.it:8443/agent", true},
        {"wss://signal.esempio.it///", "wss://signal.esempio.it/agent", true},
        {"wss://[::1]:9000/", "wss://[::1]:9000/agent", true},
        {"\u00a0wss://host\u2003", "wss://host/agent", true},
        {"", "l'indirizzo del signal deve iniziare con wss://", false},
        {"   ", "l'indirizzo del signal deve iniziare con wss://", false},
        {"WSS://host", "l'indirizzo del signal deve iniziare con wss://", false},
        {"https://host", "l'indirizzo del signal deve iniziare con wss://", false},
        {"wss://", "l'indirizzo del signal e' vuoto", false},
        {"wss:////", "l'indirizzo del signal e' vuoto", false},
        {"wss://host/agent", "l'indirizzo del signal non porta un percorso: /agent lo aggiunge l'agent", false},
        {"wss://host/a/", "l'indirizzo del signal non porta un percorso: /agent lo aggiunge l'agent", false},
        {"wss://utente@host", "l'indirizzo del signal non porta query, fragment o userinfo", false},
        {"wss://host?x=1", "l'indirizzo del signal non porta query, fragment o userinfo", false},
        {"wss://host#f", "l'indirizzo del signal non porta query, fragment o userinfo", false},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.indirizzo);
        const auto r = indirizzo_del_signal(c.indirizzo);
        if (c.valido) {
            ASSERT_TRUE(r.has_value()) << r.error().testo();
            EXPECT_EQ(*r, c.atteso);
        } else {
            // The error text is compared whole, so any wording added to it by indirizzo_del_signal
            // would break these cases.
            ASSERT_FALSE(r.has_value()) << *r;
            // No context of its own: the callers add theirs.
            EXPECT_EQ(r.error().testo(), c.atteso);
        }
    }
}

}  // namespace
