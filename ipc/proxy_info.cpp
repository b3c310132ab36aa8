#include "ipc/proxy_info.h"

#include <cstring>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "lib/xml_scanner.h"

namespace {

constexpr int DEFAULT_PROXY_PORT = 80;

// Reads a password element. When its reader fails (a value too long, a nested tag), the rest of
// the element is consumed here, so that no part of the secret comes back later as a stray text
// item that someone might report.
bool read_secret(XML_SCANNER& scanner, const char* name, char (&buf)[256]) {
    if (scanner.read_text(name, buf))
        return true;
    if (!scanner.tag_is(name))
        return false;
    scanner.skip_element(SKIP_SILENTLY, "PROXY_INFO::parse");
    return true;
}

#define FIELD(method, field) XML_FIELD_RULE(PROXY_INFO, method, field)
// clang-format off
#define SECRET(field) \
    XML_RULE<PROXY_INFO> { \
        #field, [](XML_SCANNER& s, PROXY_INFO& p) { return read_secret(s, #field, p.field); } \
    }
// clang-format on

const XML_RULE<PROXY_INFO> FIELD_RULES[] = {
    FIELD(read_bool, use_http_proxy),   FIELD(read_bool, use_socks_proxy),
    FIELD(read_bool, use_http_auth),    FIELD(read_text, socks_server_name),
    FIELD(read_int, socks_server_port), FIELD(read_text, http_server_name),
    FIELD(read_int, http_server_port),  FIELD(read_text, socks5_user_name),
    SECRET(socks5_user_passwd),         FIELD(read_text, http_user_name),
    SECRET(http_user_passwd),           FIELD(read_text, no_proxy),
};

#undef SECRET
#undef FIELD

}  // namespace

void PROXY_INFO::clear() {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    http_server_port = DEFAULT_PROXY_PORT;
    socks_server_port = DEFAULT_PROXY_PORT;
    autodetect_port = DEFAULT_PROXY_PORT;
}

int PROXY_INFO::parse(XML_SCANNER& scanner) {
    // Values from clear() do not survive a parse: a port the element does not give reads 0.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    static const XML_RULE_INDEX<PROXY_INFO> fields(FIELD_RULES);
    while (!scanner.next_tag()) {
        if (scanner.tag_is("/proxy_info")) {
            present = http_server_name[0] || socks_server_name[0];
            return 0;
        }
        fields.read(scanner, *this);  // an item nobody takes is passed over
    }
    return ERR_XML_SYNTAX;
}
