// tolva-connect's extension in the browser's web process. It sees each request before it leaves:
// a top-level navigation to another origin is turned into an address that fails at once, so the
// other site receives nothing, and the window is told the address to hand to the system browser.
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit-web-extension.h>

#include <comune/utf8.hpp>
#include <tolva_darevuv/estensione_web.hpp>
#include <tolva_darevuv/indirizzo.hpp>

namespace {

using namespace tolva_darevuv;

std::optional<main::Origine> ORIGINE;

bool http_o_https(std::string_view uri) {
    auto inizia = [&](std::string_view schema) {
        return uri.size() >= schema.size() && comune::utf8::uguali_ascii_senza_maiuscole(uri.substr(0, schema.size()), schema);
    };
    return inizia("http:") || inizia("https:");
}

gboolean su_richiesta(WebKitWebPage* pagina, WebKitURIRequest* richiesta, WebKitURIResponse* rinvio, gpointer) {
    const char* uri = webkit_uri_request_get_uri(richiesta);
    const char* della_pagina = webkit_web_page_get_uri(pagina);
    if (!uri || !della_pagina) return FALSE;
    // The top document's own request: the page's address is already the one being loaded (or,
    // after a redirect, the one that answered with it). Frames and resources keep their own.
    const char* prima = rinvio ? webkit_uri_response_get_uri(rinvio) : uri;
    SoupMessageHeaders* campi = webkit_uri_request_get_http_headers(richiesta);
    const char* destinazione = campi ? soup_message_headers_get_one(campi, "Sec-Fetch-Dest") : nullptr;
    const bool documento = g_strcmp0(prima, della_pagina) == 0 || g_strcmp0(destinazione, "document") == 0;
    if (!documento || !http_o_https(uri)) return FALSE;
    if (ORIGINE && main::stessa_origine(*ORIGINE, uri)) return FALSE;
    webkit_web_page_send_message_to_view(
        pagina, webkit_user_message_new(estensione_web::MESSAGGIO_FERMATA.data(), g_variant_new_string(uri)), nullptr,
        nullptr, nullptr);
    webkit_uri_request_set_uri(richiesta, estensione_web::INDIRIZZO_FERMATO.data());
    return FALSE;
}

void su_pagina(WebKitWebExtension*, WebKitWebPage* pagina, gpointer) {
    g_signal_connect(pagina, "send-request", G_CALLBACK(su_richiesta), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* estensione,
                                                                                const GVariant* dati) {
    // The application's address; without one every top-level navigation over the network stops.
    auto* valore = const_cast<GVariant*>(dati);
    if (valore && g_variant_is_of_type(valore, G_VARIANT_TYPE_STRING)) {
        if (auto o = main::leggi_indirizzo(g_variant_get_string(valore, nullptr))) ORIGINE = *o;
    }
    g_signal_connect(estensione, "page-created", G_CALLBACK(su_pagina), nullptr);
}
