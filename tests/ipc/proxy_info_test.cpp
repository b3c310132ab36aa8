/*
 * Checks how a PROXY_INFO record is reset and how it is read from XML. The reading test is a
 * table: for each row an XML_SOURCE puts a scanner on the text, `open_element` consumes the start
 * tag, and `parse` reads on from there. The fields are then compared with the row, and so is the
 * item that comes next, so a reader that stops early or runs past its end tag fails even when the
 * fields are right.
 */
#include "ipc/proxy_info.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error_numbers.h"
#include "tests/ipc/xml_source.h"

namespace {

// `clear` leaves 80 in the ports, whereas `parse` leaves 0 in a port that the XML does not give,
// as the rows below expect.
TEST(ProxyInfo, ClearSetsThePorts) {
    PROXY_INFO proxy;
    proxy.http_server_port = 1;
    proxy.present = true;
    proxy.clear();
    EXPECT_EQ(80, proxy.http_server_port);
    EXPECT_EQ(80, proxy.socks_server_port);
    EXPECT_EQ(80, proxy.autodetect_port);
    EXPECT_FALSE(proxy.present);
}

TEST(ProxyInfo, ReadingRules) {
    struct CASE {
        std::string xml;
        int result;
        bool present;
        bool use_http_proxy;
        const char* http_server_name;
        int http_server_port;
        int socks_server_port;
        std::string http_user_passwd;
        const char* no_proxy;
        std::string after;  // the item after the element: where reading stopped
    };
    // Of these 300 characters the row expects the first 255 to be kept.
    const std::string long_password(300, 'p');
    // A server name, HTTP or SOCKS, makes `present` true once the element is complete; in the
    // cut-off row the name is kept but `present` stays false.
    const CASE cases[] = {
        {"<proxy_info><http_server_name>squid</http_server_name>"
         "<http_server_port>3128</http_server_port></proxy_info><x/>",
         0, true, false, "squid", 3128, 0, "", "", "x/"},
        {"<proxy_info></proxy_info><x/>", 0, false, false, "", 0, 0, "", "", "x/"},
        {"<proxy_info><socks_server_name>s</socks_server_name></proxy_info><x/>", 0, true, false,
         "", 0, 0, "", "", "x/"},
        {"<proxy_info><use_http_proxy/><http_user_passwd>a&amp;b</http_user_passwd>"
         "</proxy_info><x/>",
         0, false, true, "", 0, 0, "a&b", "", "x/"},
        // Unknown elements are passed over item by item.
        {"<proxy_info><extra><no_proxy>localhost</no_proxy></extra></proxy_info><x/>", 0, false,
         false, "", 0, 0, "", "localhost", "x/"},
        // A password that does not fit is consumed whole: the next field is still read.
        {"<proxy_info><http_user_passwd>" + long_password +
             "</http_user_passwd><no_proxy>n</no_proxy></proxy_info><x/>",
         0, false, false, "", 0, 0, std::string(255, 'p'), "n", "x/"},
        // Even one too long for the scanner: no piece of it is read as an item.
        {"<proxy_info><socks5_user_passwd>" + std::string(5000, 's') +
             "</socks5_user_passwd><no_proxy>n</no_proxy></proxy_info><x/>",
         0, false, false, "", 0, 0, "", "n", "x/"},
        {"<proxy_info><http_server_name>squid</http_server_name><http_serv", ERR_XML_SYNTAX, false,
         false, "squid", 0, 0, "", "", "(end)"},
    };
    for (const CASE& c : cases) {
        // One row holds more than 5000 characters, so only the start goes into the trace.
        SCOPED_TRACE(c.xml.substr(0, 100));
        XML_SOURCE source(c.xml);
        source.open_element("proxy_info");
        PROXY_INFO proxy;
        EXPECT_EQ(c.result, proxy.parse(source.scanner));
        EXPECT_EQ(c.present, proxy.present);
        EXPECT_EQ(c.use_http_proxy, proxy.use_http_proxy);
        EXPECT_STREQ(c.http_server_name, proxy.http_server_name);
        EXPECT_EQ(c.http_server_port, proxy.http_server_port);
        EXPECT_EQ(c.socks_server_port, proxy.socks_server_port);
        // No row sets this port, so it has no column.
        EXPECT_EQ(0, proxy.autodetect_port);
        EXPECT_EQ(c.http_user_passwd, proxy.http_user_passwd);
        EXPECT_STREQ(c.no_proxy, proxy.no_proxy);
        EXPECT_EQ(c.after, source.next_item());
    }
}

}  // namespace
