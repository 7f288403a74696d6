/* Where the host's absolute paths live: under $VARNEX_ROOT when it is set
 * (read with secure_getenv, so a privileged process ignores it), else as
 * they are. Shared by the library and its platform layer. */
#ifndef VARNEX_ROOT_H
#define VARNEX_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the real location of the absolute path abs into out (capacity cap,
 * NUL-terminated). 0 on success, -1 when it does not fit. */
int varnex_root_path(const char *abs, char *out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
