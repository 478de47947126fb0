// The control interface tests use to configure and script the driver and to read its log.
#define KDRV_BUILDING_DRIVER
#include <cstdlib>
#include <cstring>

#include "../kdrv_control.h"
#include "registry.h"
#include "text.h"

using namespace kdrv;

namespace {
// Each thread keeps the message of its own last failed call. The pointer returned by
// kdrv_last_error stays valid until that thread's next call that clears or sets it.
thread_local std::string last_error;

// Returns a malloc'd NUL-terminated copy, or null when allocation fails. The caller releases it
// with kdrv_free.
char* dup(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}
}  // namespace

extern "C" {

// Clears the rules and the call log and restores the default configuration in the shared registry.
void kdrv_reset(void) {
    Registry& r = Registry::get();
    r.clear_rules();
    r.clear_log();
    r.reset_config();
}

// Returns 0 on success and -1 on failure. On failure the message is available from
// kdrv_last_error.
int kdrv_configure(const char* key, const char* value) {
    last_error.clear();
    if (!key || !value) {
        last_error = "key and value are required";
        return -1;
    }
    return Registry::get().configure(key, value, last_error) ? 0 : -1;
}

int kdrv_set_login(const char* user, const char* password) {
    last_error.clear();
    if (!user || !password) {
        last_error = "user and password are required";
        return -1;
    }
    Registry::get().set_login(user, password);
    return 0;
}

int kdrv_script(const char* directive) {
    last_error.clear();
    if (!directive) {
        last_error = "empty directive";
        return -1;
    }
    // Returns the registry's own result, with any message left in last_error.
    return Registry::get().script(directive, last_error);
}

int kdrv_rule_fired(int rule_id) { return Registry::get().rule_fired(rule_id); }

const char* kdrv_last_error(void) { return last_error.c_str(); }

char* kdrv_call_log(void) { return dup(Registry::get().log_text()); }

void kdrv_clear_log(void) { Registry::get().clear_log(); }

void kdrv_free(void* p) { std::free(p); }

// `kind` is case-insensitive. An unknown or null kind gives -1.
long kdrv_open_handles(const char* kind) {
    Registry& r = Registry::get();
    std::string k = upper_ascii(kind ? kind : "");
    if (k == "ENV") return r.open_env.load();
    if (k == "DBC") return r.open_dbc.load();
    if (k == "STMT") return r.open_stmt.load();
    if (k == "CONNECTED") return r.connected.load();
    return -1;
}

long kdrv_last_connection_id(void) { return Registry::get().last_connection(); }

char* kdrv_data_dir(void) { return dup(Registry::get().data_dir()); }

}  // extern "C"
