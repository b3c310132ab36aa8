#pragma once
// Writes an APP_INIT_DATA back as init_data.xml in the client's layout, with every text escaped
// so that it reads back exactly: the tests check with it that parse_init_data_file takes every
// field of a record. A test helper; the program itself never writes init_data.xml. Main thread
// only.
//
// The form: root "app_init_data", one element per field on its own line, ints "%d", doubles
// "%f", booleans 0 or 1; text elements and project_preferences omitted when empty; user_name
// and team_name with "<", "&" and bytes above 127 as entities, other texts with "&" and "<"
// as entities; then "host_info", "proxy_info" and "global_preferences". The file holds the
// authenticator and the proxy passwords: the path form creates it readable by its owner only.
#include <cstdio>

struct APP_INIT_DATA;
struct COPROCS;
struct GLOBAL_PREFS;
struct HOST_INFO;
struct PROXY_INFO;

// Writes the whole document to an open file. Returns 0, or ERR_FWRITE when a write fails.
// Prints nothing.
int write_init_data_file(FILE* f, const APP_INIT_DATA& aid);

// Writes the document to `path` through a temporary file beside it ("<path>.tmp"), flushed
// and renamed into place, so a reader never sees half a file. Returns 0, ERR_FOPEN,
// ERR_FWRITE or ERR_RENAME; on failure the old file is untouched and the temporary removed.
// Prints nothing.
int write_init_data_path(const char* path, const APP_INIT_DATA& aid);

// The nested elements, each with its start and end tags, in the form their readers take.
// Each returns 0 or ERR_FWRITE.
int write_host_info(FILE* f, const HOST_INFO& host);
int write_coprocs(FILE* f, const COPROCS& coprocs);
int write_proxy_info(FILE* f, const PROXY_INFO& proxy);
int write_global_prefs(FILE* f, const GLOBAL_PREFS& prefs);
