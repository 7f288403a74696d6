// SPDX-License-Identifier: MIT
// The facts about the host that the library, its platform layer, the daemon,
// the gateway and varnexctl share: where each of the host's files lies
// (before VARNEX_ROOT moves it, root.h), and what each setting is.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace varnex {

// ---- The host's files ----

// The host's settings file, which holds the feature switch (varnex="yes"),
// and the lock file beside it that serialises its readers and writers.
inline constexpr char kSettingsDir[] = "/etc";
inline constexpr char kSettingsFile[] = "/etc/peltoinfo.conf";
inline constexpr char kSettingsLockFile[] = "/etc/peltoinfo.conf.lock";
// Ours: the wrapping key, which store the host uses, the owners' mail
// addresses, the daemon's settings.
inline constexpr char kConfigDir[] = "/etc/peltovarnex";
inline constexpr char kWrapKeyFile[] = "/etc/peltovarnex/wrap.key";
inline constexpr char kStoreConfFile[] = "/etc/peltovarnex/store.conf";
inline constexpr char kMailConfFile[] = "/etc/peltovarnex/mail.conf";
inline constexpr char kDaemonConfFile[] = "/etc/peltovarnex/daemon.conf";
// What libpq reads when the connection string leaves it out, in place of
// the caller's home (~/.pgpass, ~/.postgresql/): files of the host's own.
inline constexpr char kPgPassFile[] = "/etc/peltovarnex/pgpass";
// The roles a shared store's schema grants to (its logins are members of
// one): a host's sign-in role, which may only call the sign-in path's
// functions, and the administrator's, for unlocking, the settings,
// withdrawing trust, revoking tokens and the store check.
inline constexpr char kPgSignInRole[] = "peltovarnex_signin";
inline constexpr char kPgAdminRole[] = "peltovarnex_admin";
inline constexpr char kPgSslDir[] = "/etc/peltovarnex/postgresql";
// The host's own store, an SQLite file.
inline constexpr char kDatabaseDir[] = "/var/lib/peltovarnex";
inline constexpr char kDatabaseFile[] = "/var/lib/peltovarnex/db.sqlite";
// The daemon's second factors: one root-only file per account in a 0700
// directory, the TOTP secrets in them sealed under the key beside the
// wrapping key.
inline constexpr char kFactorsDir[] = "/var/lib/peltovarnex/factors";
inline constexpr char kFactorsKeyFile[] = "/etc/peltovarnex/factors.key";
// The gateway's state.
inline constexpr char kWebStateDir[] = "/var/lib/peltovarnex-web";
// The daemon's runtime directory, the socket its clients connect to, and
// the lock that keeps a second daemon from starting.
inline constexpr char kRunDir[] = "/run/peltovarnex";
inline constexpr char kDaemonSocket[] = "/run/peltovarnex/socket";
// Beside it, the socket only root and the daemon's privileged groups may
// connect to (its ACL names them): an ordinary peer cannot fill its queue.
inline constexpr char kDaemonPrivilegedSocket[] = "/run/peltovarnex/privileged.socket";
inline constexpr char kDaemonLockFile[] = "/run/peltovarnex/lock";
// The daemon's counters for a collector to read (text exposition format).
inline constexpr char kMetricsFile[] = "/run/peltovarnex/metrics.prom";
// The lock notification's log, and the program the lock mail goes through.
inline constexpr char kNotifyLog[] = "/var/log/peltonotify.log";
// The sources (one CIDR a line) that are never locked; root's alone.
inline constexpr char kAllowFile[] = "/etc/peltovarnex/allow.conf";
inline constexpr char kSendmail[] = "/usr/sbin/sendmail";

// The uid that names no account: getpwnam's and VarnexGetUid's "none", and
// what every call that takes a uid refuses.
inline constexpr uid_t kNoUid = static_cast<uid_t>(-1);

// ---- The settings ----

// One setting: the name administrators use (varnexctl config), its value
// when none is stored, the range VarnexConfigSet accepts, and what it means.
struct SettingInfo {
  const char *name;
  uint32_t default_value;
  uint32_t min, max;
  const char *meaning;
};

// By key (VarnexConfigKey): 0 is the feature switch, kept in the settings
// file; the rest are kept in the store. 1 to 6 are the ones VarnexConfigGetAll
// and VarnexConfigSetAll take; 7 on came with 6.4.
inline constexpr int kSettingCount = 18;
inline constexpr SettingInfo kSettings[kSettingCount] = {
    {"enable", 0, 0, 1, "feature switch (1 on, 0 off)"},
    {"untrusted-attempts", 5, 1, 999,
     "failed sign-ins without a trusted device that lock the account"},
    {"untrusted-window", 1, 1, 999, "minutes in which an account's failures are counted"},
    {"untrusted-lock", 30, 1, 999999, "minutes an account stays locked"},
    {"trusted-attempts", 10, 1, 999, "failed sign-ins with a device token that lock the token"},
    {"trusted-window", 1, 1, 999, "minutes in which a token's failures are counted"},
    {"trusted-lock", 30, 1, 999999, "minutes a device token stays locked"},
    // A patient attacker pacing under the short window meets this one: 50 a
    // day is far below what a person mistypes, and far below guessing.
    {"untrusted-long-attempts", 50, 1, 99999,
     "failed sign-ins without a trusted device within the long window that lock the account"},
    {"untrusted-long-window", 1440, 1, 99999,
     "minutes of the long window; a streak of locks ends after one without a lock"},
    // Each lock of a streak doubles; a day at most, so that the owner, who
    // passes with a trusted device anyway, is never shut out for long.
    {"untrusted-lock-max", 1440, 1, 999999, "minutes an escalated lock lasts at most"},
    {"untrusted-consecutive", 100, 0, 99999,
     "failures since the last success without a trusted device that lock the account until an "
     "administrator unlocks it (0 off)"},
    // One address failing for many names is spraying: 20 in 10 minutes is
    // more than a household behind one address mistypes.
    {"source-attempts", 20, 1, 99999,
     "failed sign-ins from one source, any names, that lock the source"},
    {"source-window", 10, 1, 99999, "minutes in which a source's failures are counted"},
    {"source-lock", 60, 1, 999999, "minutes a source stays locked, doubling within a streak"},
    // An IPv4 address is one host; an IPv6 /64 is what one host is given.
    {"source-v4-prefix", 32, 8, 32, "bits of an IPv4 address that name its source"},
    {"source-v6-prefix", 64, 16, 128, "bits of an IPv6 address that name its source"},
    // A device the owner did not add is the sign that a password is known:
    // worth a mail by default.
    {"notify-new-device", 1, 0, 1,
     "mail an account's owner when a device is trusted for the account (1 on, 0 off)"},
    {"history-days", 30, 1, 3650, "days the sign-in history is kept; the sweep prunes older"},
};

}  // namespace varnex
