// SPDX-License-Identifier: MIT
// The one log helper every diagnostic goes through, at the bottom of the
// library: the store's backends include it and the store interface only.
#pragma once

// Writes "unit:line: message" to syslog at LOG_ERR. %m is errno's text.
void log_line(const char *unit, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Each unit defines kLogUnit, the name its log lines carry.
#define VLOG(...) log_line(kLogUnit, __LINE__, __VA_ARGS__)
