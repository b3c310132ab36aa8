#pragma once
// The volunteer's proxy settings ("proxy_info" in init_data.xml). Carried with the init data; the
// job routes nothing through them. Main thread only.
//
// http_user_passwd and socks5_user_passwd are credentials: never write them to a log line or a
// message.

struct XML_SCANNER;

struct PROXY_INFO {
    bool present;  // derived: true when either server name is set; default false
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;  // default 80 after clear(), 0 after a parse that does not set it
    char http_user_name[256];
    char http_user_passwd[256];  // a credential: never logged
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;  // default 80 after clear(), 0 after a parse that does not set it
    char socks5_user_name[256];
    char socks5_user_passwd[256];      // a credential: never logged
    char no_proxy[256];                // hosts reached directly, as the client writes them
    int autodetect_protocol;           // set by clear() only; default 0
    char autodetect_server_name[256];  // set by clear() only; default empty
    int autodetect_port;               // set by clear() only; default 80

    PROXY_INFO() { clear(); }
    void clear();  // the defaults above
    // Reads from just after <proxy_info> up to "/proxy_info". Zeroes the whole record first, so
    // the ports are 0 unless the element sets them. Every item is tested against the field
    // names; one that matches nothing is passed over without skipping its contents. A password
    // element that fails its reader is consumed to its end tag, so no part of it is read as a
    // separate item. Returns 0, or ERR_XML_SYNTAX when the input ends or breaks first (what was
    // read stays). Prints nothing.
    int parse(XML_SCANNER& scanner);
};
