// SPDX-License-Identifier: MIT
// varnexctl: the administrator's command for the failed sign-in lockout and
// the trusted devices of this host. Exit status 0 on success, 1 when the
// request could not be carried out, 2 when the command line is wrong.
#include <peltovarnex.h>
#include <syslog.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "commands.h"
#include "library.h"
#include "render.h"
#include "text.h"

namespace {

using varnexctl::Options;
namespace render = varnexctl::render;

// Builds varnexctl's command line with CLI11, parses it, runs the handler of the command that was
// named and turns whatever is thrown into a message and an exit status. The options of the
// different commands are bound to one Options object, which the handlers read once parsing is
// done, so commands that share a meaning share a field. Handlers are registered together with
// their subcommand and run in registration order if the parser saw that subcommand. Before
// parsing, the raw arguments are searched for --json and rearranged so that tokens beginning with
// '-' survive.
constexpr char kUserHelp[] = "a user name or a uid";

// An empty --user would otherwise read as no --user at all.
const CLI::Validator kNonEmpty(
    [](std::string &s) -> std::string { return s.empty() ? "must not be empty" : ""; }, "");

// Called for the application itself and for each registered command, with the same two variables,
// so the flags work before or after the command's name.
void add_output(CLI::App *cmd, Options &o, bool &verbose) {
  cmd->add_flag("--json", o.json, "Write one JSON document instead of columns");
  cmd->add_flag("-v,--verbose", verbose, "Copy the library's diagnostics to standard error");
}

// The check runs on the text before it is converted. The upper bound keeps a count within a signed
// 64-bit integer, and a refusal quotes the text as typed. The renderers read a negative limit as
// no limit.
void add_paging(CLI::App *cmd, Options &o) {
  const CLI::Validator count(
      [](std::string &s) -> std::string {
        auto v = varnexctl::parse_number(s);
        return v && *v <= INT64_MAX ? "" : "'" + s + "' is not a count (a whole number, 0 or more)";
      },
      "COUNT");
  cmd->add_option("--offset", o.offset, "Skip this many rows")->check(count);
  cmd->add_option("--limit", o.limit, "Show at most this many rows")->check(count);
}

void add_numeric(CLI::App *cmd, Options &o) {
  cmd->add_flag("--numeric", o.numeric,
                "Show owners by uid alone, without asking the user database for their names");
}

void add_client(CLI::App *cmd, Options &o) {
  cmd->add_option("--ip", o.ip, "The client's address to record");
  cmd->add_option("--agent", o.agent, "The client's agent to record");
}

// Nothing is checked here beyond presence: a malformed token, or the lone "-", reaches the command
// as typed.
CLI::Option *add_token(CLI::App *cmd, Options &o) {
  return cmd
      ->add_option("TOKEN", o.token,
                   "The 86-character device token, or - to read it from standard input")
      ->required();
}

CLI::Option *add_token_or_id(CLI::App *cmd, Options &o) {
  return cmd
      ->add_option("TOKEN", o.token,
                   "The 86-character device token or its 43-character id, or - to read either "
                   "from standard input")
      ->required();
}

// Judges by length and alphabet alone, so a true result does not mean that the token or id exists.
// The cast matters: isalnum has undefined behaviour for a negative char, which a byte above 127
// can be.
bool token_shaped(const std::string &a) {
  return (a.size() == VarnexTokenSize() || a.size() == VarnexIdSize()) &&
         std::all_of(a.begin(), a.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

// --json anywhere on the line asks for errors as JSON too, also those the
// parser finds before it has read the flag.
bool wants_json(int argc, char **argv) {
  // Stops at "--" because the words behind it are positional. The raw words are read since o.json
  // may still be unset when the parser gives up.
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
    if (std::string(argv[i]) == "--json") return true;
  return false;
}

// A device token or id may begin with '-', which the parser would read as short
// options ("-h..." as --help). One that stands where TOKEN belongs is moved
// behind "--"; one that follows an option taking a value is that value.
// Returned in reverse order, as CLI::App::parse takes a vector.
std::vector<std::string> arrange(int argc, char **argv) {
  // A word that follows one of these stays where it is even if it looks like a token: in "untrust
  // --id -x..." the id must remain next to --id. An option missing from this set would lose such a
  // value to the end of the line.
  static const std::set<std::string> takes_value = {"--user",  "--id",     "--token", "--ip",
                                                    "--agent", "--offset", "--limit"};
  std::vector<std::string> args, tokens;
  bool positional_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Starts looking back at the second argument, so the program's own name is not taken for an
    // option.
    bool value = i > 1 && takes_value.count(argv[i - 1]) != 0;
    // The "--" itself is too short to be token shaped and is kept in args. From here on the user
    // has marked the words as positional, so nothing more is moved.
    if (a == "--") positional_only = true;
    // Only words that begin with '-' need moving; other tokens are plain positionals to the parser
    // and keep their place.
    if (!positional_only && !value && a[0] == '-' && token_shaped(a))
      tokens.push_back(a);
    else
      args.push_back(a);
  }
  // For example "token info -Ab... --json" becomes "token info --json -- -Ab...". If the user
  // wrote a "--" already, a second one would itself be read as a positional, so the existing one
  // serves for the moved tokens too.
  if (!tokens.empty() && !positional_only) args.push_back("--");
  args.insert(args.end(), tokens.begin(), tokens.end());
  std::reverse(args.begin(), args.end());
  return args;
}

}  // namespace

// The try covers the whole function, including the inner catch blocks: an exception thrown while
// one of them renders its message ends in the last handler and gives status 1.
int main(int argc, char **argv) try {
  // The parser writes into this object and the handlers capture it by reference, so it has to live
  // until the last handler has returned.
  Options o;
  bool verbose = false;
  CLI::App app{"Administer the failed sign-in lockout and the trusted devices of this host.",
               "varnexctl"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "varnexctl " VARNEXCTL_VERSION);
  add_output(&app, o, verbose);
  // Each command with the role it needs on a shared store: the sign-in
  // role's logins reach none of the records (they serve sign-ins only),
  // so every command but the switch is the administrator's.
  struct Command {
    // The subcommand belongs to its parent CLI::App; this pointer only asks it later whether it
    // was parsed.
    CLI::App *app;
    std::function<void()> run;
    const char *role;
  };
  std::vector<Command> run;
  // Registers a command in both places it is needed: with the parser, and in run with its handler
  // and role. A subcommand added directly through add_subcommand has no handler, as with the
  // groups "store" and "token".
  auto command = [&](CLI::App *parent, const char *name, const char *help, std::function<void()> f,
                     const char *role = varnex::kPgAdminRole) {
    CLI::App *cmd = parent->add_subcommand(name, help);
    add_output(cmd, o, verbose);
    run.push_back({cmd, std::move(f), role});
    return cmd;
  };
  const char *const signin = varnex::kPgSignInRole;

  auto *status =
      command(&app, "status",
              "Show the feature switch, the database, the settings and what is recorded, "
              "or explain one account",
              [&] { cmd_status(o); });
  status
      ->add_option(
          "--user", o.user,
          std::string("Explain this account: its lock, failures and trusted devices: ") + kUserHelp)
      ->check(kNonEmpty);
  status->add_option("--address", o.address, "Explain the lock of this client address's source")
      ->check(kNonEmpty);
  auto *store = app.add_subcommand("store", "Where the records are kept");
  // The group does nothing by itself, so a bare "store" has to be refused by the parser; otherwise
  // it would succeed silently. The same holds for "token" below.
  store->require_subcommand(1);
  command(store, "check", "Connect to the store and check its schema", [&] { cmd_store_check(o); });
  command(
      &app, "enable", "Turn the feature switch on", [&] { cmd_switch(o, true); }, signin);
  command(
      &app, "disable", "Turn the feature switch off", [&] { cmd_switch(o, false); }, signin);

  auto *config = command(&app, "config", "Show or change the settings", [&] { cmd_config(o); });
  // The words are collected without a check; telling one name from pairs, and judging names and
  // values, is left to cmd_config.
  config->add_option("NAME VALUE", o.args,
                     "A setting's name, optionally with a new value; several NAME VALUE pairs are "
                     "checked together before any is stored");

  auto *tokens = command(&app, "tokens", "List all device tokens, or those an account trusts",
                         [&] { cmd_tokens(o); });
  tokens
      ->add_option("--user", o.user,
                   std::string("List the tokens this account trusts: ") + kUserHelp)
      ->check(kNonEmpty);
  add_paging(tokens, o);
  add_numeric(tokens, o);

  auto *token = app.add_subcommand("token", "Inspect, destroy, revoke or issue device tokens");
  token->require_subcommand(1);
  auto *info =
      command(token, "info", "Show what is recorded about a token", [&] { cmd_token_info(o); });
  add_token_or_id(info, o);
  info->add_option("--user", o.user,
                   std::string("Also tell whether this account trusts it: ") + kUserHelp)
      ->check(kNonEmpty);
  add_token_or_id(command(token, "destroy", "Forget one token with its trust, failures and lock",
                          [&] { cmd_token_destroy(o); }),
                  o);
  auto *revoke = command(token, "revoke-all",
                         "Replace the signing key: every token stops working and every trust and "
                         "token lock is removed",
                         [&] { cmd_token_revoke_all(o); });
  revoke->add_flag("-y,--yes", o.yes, "Do not ask for confirmation");
  auto *issue = command(token, "issue", "Issue a token that the account trusts (testing helper)",
                        [&] { cmd_token_issue(o); });
  issue->add_option("--user", o.user, kUserHelp)->required()->check(kNonEmpty);
  add_client(issue, o);

  auto *trust = command(&app, "trust", "Record that an account trusts a token (testing helper)",
                        [&] { cmd_trust(o); });
  trust->add_option("--user", o.user, kUserHelp)->required()->check(kNonEmpty);
  add_token(trust, o);
  add_client(trust, o);

  auto *untrust = command(&app, "untrust", "Withdraw an account's trust in one token or in all",
                          [&] { cmd_untrust(o); });
  untrust->add_option("--user", o.user, kUserHelp)->required()->check(kNonEmpty);
  // Kept in a variable because --all below must name the option it excludes.
  auto *untrust_id =
      untrust->add_option("--id", o.id, "The 43-character id of the token")->check(kNonEmpty);
  // The parser refuses --all together with --id, but lets a line with neither through to
  // cmd_untrust.
  untrust->add_flag("--all", o.all, "Every token the account trusts")->excludes(untrust_id);

  auto *fail =
      command(&app, "fail", "Report a failed sign-in as a sign-in service does (testing helper)",
              [&] { cmd_fail(o); });
  fail->add_option("--user", o.user, kUserHelp)->required()->check(kNonEmpty);
  fail->add_option("--token", o.token,
                   "The device token the client presented, or - to read it from standard input")
      ->check(kNonEmpty);
  add_client(fail, o);

  auto *locked =
      command(&app, "locked", "List the locked tokens and accounts", [&] { cmd_locked(o); });
  locked->add_option("WHAT", o.what, "Only tokens or only accounts")
      ->check(CLI::IsMember({"tokens", "accounts"}));
  locked
      ->add_option(
          "--user", o.user,
          std::string("Only this account's lock and the locked tokens it owns: ") + kUserHelp)
      ->check(kNonEmpty);
  locked->add_flag("--sources", o.sources, "The locked sources (client address prefixes)");
  add_paging(locked, o);
  add_numeric(locked, o);

  auto *unlock = command(&app, "unlock",
                         "Lift the lock of an account, a token, or all of them, and forget their "
                         "counted failures",
                         [&] { cmd_unlock(o); });
  auto *unlock_user = unlock->add_option("--user", o.user, std::string("The account: ") + kUserHelp)
                          ->check(kNonEmpty);
  auto *unlock_id =
      unlock->add_option("--id", o.id, "The 43-character id of the token")->check(kNonEmpty);
  // Exclusion works both ways in CLI11, so the order on the command line does not matter. Together
  // with the line below, at most one of --user, --id and --all can be given.
  unlock->add_flag("--all", o.all, "Every locked account and token")
      ->excludes(unlock_user)
      ->excludes(unlock_id);
  unlock_user->excludes(unlock_id);
  unlock
      ->add_option("--address", o.address,
                   "The source of this client address: its lock, streak and failures")
      ->check(kNonEmpty);

  // Declared before the "factors" handler, which captures it by reference, and assigned further
  // down. Handlers run only after parsing, so the null is not seen by them.
  CLI::App *factor_remove = nullptr;
  auto *factors = command(&app, "factors", "List an account's second factors, or remove one", [&] {
    // With "factors remove" both the parent and the child count as parsed and both handlers run.
    // Without this test the list would be printed before the removal.
    if (!factor_remove->parsed()) cmd_factors(o);
  });
  // Given before or after "remove".
  factors->add_option("--user", o.user, kUserHelp)->check(kNonEmpty);
  factor_remove = command(factors, "remove",
                          "Remove an account's second factor (with its "
                          "recovery codes)",
                          [&] { cmd_factor_remove(o); });
  // Bound to the same field as the parent's --user. Neither is marked required, since the parser
  // would then refuse a line that names the user on the other side of "remove".
  factor_remove->add_option("--user", o.user, kUserHelp)->check(kNonEmpty);
  factor_remove->add_option("KIND", o.what, "The factor: totp, or passkey with its ID")
      ->required()
      ->check(CLI::IsMember({"totp", "passkey"}));
  // Optional to the parser because totp takes no id; it cannot express that passkey needs one.
  factor_remove->add_option("ID", o.id, "passkey: its credential id, as factors lists it");

  command(&app, "sweep",
          "Remove the tokens and locks of accounts the host no longer has, and tokens nobody "
          "trusts or used for a day",
          [&] { cmd_sweep(o); });

  auto *history =
      command(&app, "history", "List the sign-ins, newest first", [&] { cmd_history(o); });
  history->add_option("--user", o.user, std::string("Only this account's: ") + kUserHelp)
      ->check(kNonEmpty);
  history->add_option("--address", o.address, "Only those from this source address")
      ->check(kNonEmpty);
  history
      ->add_option("--since", o.since,
                   "Only those from this time on: seconds since the epoch, or YYYY-MM-DD with "
                   "an optional HH:MM[:SS], local time")
      ->check(kNonEmpty);
  // Has its own --limit rather than add_paging, which would also offer an --offset that a history
  // query has no field for.
  history->add_option("--limit", o.limit, "Show at most this many")
      ->check(CLI::Validator(
          [](std::string &s) -> std::string {
            auto v = varnexctl::parse_number(s);
            return v && *v <= INT64_MAX ? ""
                                        : "'" + s + "' is not a count (a whole number, 0 or more)";
          },
          "COUNT"));

  const bool json_errors = wants_json(argc, argv);
  try {
    std::vector<std::string> args = arrange(argc, argv);
    app.parse(args);
  } catch (const CLI::ParseError &e) {
    // CLI11 reports --help and --version by throwing as well, with the success code; app.exit
    // prints their text and returns the status.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    // A word where a command belongs is an unknown command, not a missing one.
    const CLI::App *at = &app;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    // The walk above ends at the deepest command that was recognised. Only the top level and the
    // two groups expect a command next, so "token inspect" is called an unknown command, while a
    // stray word after "token info" keeps the parser's own message.
    if ((at == &app || at == token || at == store) && !at->remaining().empty())
      render::error(json_errors, "unknown command '" + at->remaining().front() + "' (see --help)",
                    2);
    else
      render::error(json_errors, std::string(e.what()) + " (see --help)", 2);
    return 2;
  }

  // The library logs to syslog as the program it runs in.
  openlog("varnexctl", LOG_PID | (verbose ? LOG_PERROR : 0), LOG_AUTHPRIV);
  // Remembers the role of the command being run, for the store failure handler below; null as long
  // as none has started.
  const char *role = nullptr;
  try {
    // The loop does not stop at the first match, because a nested command such as "factors remove"
    // is parsed together with its parent.
    for (const Command &c : run)
      if (c.app->parsed()) {
        // Set before the handler runs, so that it is right when the handler throws.
        role = c.role;
        c.run();
      }
  } catch (const varnexctl::UsageError &e) {
    // Parsing has succeeded by now, so o.json is used from here on instead of the early scan.
    render::error(o.json, e.what(), 2);
    return 2;
  } catch (const varnexctl::StoreFailure &e) {
    // A login that lacks the rights fails like any other failure: say
    // which role the command needs.
    std::string text = e.what();
    // The hint is added only where roles exist. store_is_shared does not throw and answers false
    // when it cannot tell, so asking it cannot hide the original failure.
    if (role != nullptr && varnexctl::store_is_shared())
      text += "; on a shared store this command needs a login in role " + std::string(role);
    render::error(o.json, text, 1);
    return 1;
  } catch (const varnexctl::Failure &e) {
    // This handler has to follow the one for StoreFailure, which derives from Failure and would
    // otherwise be caught here without the hint about the role.
    render::error(o.json, e.what(), 1);
    return 1;
  } catch (const std::bad_alloc &) {
    // Given its own wording, as what() of bad_alloc is left to the implementation. It has to come
    // before the handler for std::exception, its base class.
    render::error(o.json, "out of memory", 1);
    return 1;
  } catch (const std::exception &e) {
    render::error(o.json, e.what(), 1);
    return 1;
  }
  return 0;
} catch (...) {
  // Setting the command line up ran out of memory, or rendering an error
  // failed: nothing is left to say it with but the plainest write.
  std::fputs("varnexctl: internal error\n", stderr);
  return 1;
}
