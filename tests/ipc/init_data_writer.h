#pragma once
// Writes an APP_INIT_DATA back as init_data.xml in the client's layout, with every text escaped
// so that it reads back exactly: the tests check with it that parse_init_data_file takes every
// field of a record. A test helper; the program itself never writes init_data.xml. Main thread
// only.
//
// The form: root "app_init_data", one element per field on its own line, ints "%d", doubles
// "%f", booleans 0 or 1; text elements and project_preferences omitted when empty; user_name
// and team_name with "<", "&" and bytes above 127 as entities, other texts with "&" and "<"
// as entities; then "host_info", "proxy_info" and "global_preferences".
#include <cstdio>

struct APP_INIT_DATA;

// Writes the whole document to an open file. Returns 0, or ERR_FWRITE when a write fails.
// Prints nothing.
int write_init_data_file(FILE* f, const APP_INIT_DATA& aid);
