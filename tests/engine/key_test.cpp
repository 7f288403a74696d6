// SPDX-License-Identifier: MIT
// The signing key with its wrapping key file, and issuing, checking,
// inspecting and destroying device tokens.
#include "key.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "token_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using vtest::kAlice;
using vtest::kBob;
using vtest::unit_logs;

namespace {

// The string is filled in place through its own length, so the bytes may include NULs; used as a
// key file the result must be handled by size and not as a C string.
std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), n);
  return s;
}

// stat follows symbolic links, so this is the mode of the target. The mask drops the file type and
// keeps the permission bits with set-user-ID, set-group-ID and sticky, so a private file compares
// equal to 0600.
mode_t mode_of(const std::string &p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A directory that cannot be opened gives the same empty set as an empty one, so a test expecting
// a name fails instead of crashing. The set removes the order of readdir from the comparison.
std::set<std::string> entries_of(const std::string &dir) {
  std::set<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  closedir(d);
  return out;
}

// The helpers look at the key from outside the library: by SQL on sig, by the files on disk and by
// libsodium itself. They share the inherited ctx_, which reopen swaps for a new context.
class KeyTest : public vtest::TokenTest {
 protected:
  std::string wrap_path() const { return path(kWrapKeyFile); }
  // Rows come in their physical order, so equal strings before and after a call mean that no row
  // was changed, added or moved. Two rows (x'01', x'02') and (x'03', x'04') give "01:02,03:04".
  std::string sig_rows() {
    if (on_postgresql())
      return text(
          "SELECT string_agg(encode(key, 'hex') || ':' || encode(nonce, 'hex'), ',' "
          "ORDER BY ctid) FROM sig");
    return text(
        "SELECT group_concat(hex(key) || ':' || hex(nonce), ',') FROM "
        "(SELECT key, nonce FROM sig ORDER BY rowid)");
  }
  // The key's directory, without the store's own file.
  std::set<std::string> key_dir_entries() const {
    auto entries = entries_of(path(kWrapKeyDir));
    // Erasing a name that is absent does nothing, so the result can be compared whether or not
    // store.conf was written.
    entries.erase("store.conf");
    return entries;
  }
  // The tag of a nonce computed outside the library: the signing key
  // unsealed from sig with the key file, then BLAKE2b keyed by the nonce.
  std::vector<unsigned char> independent_tag(const unsigned char *nonce) {
    std::string sealed = text("SELECT key FROM sig");
    std::string box_nonce = text("SELECT nonce FROM sig");
    std::string wrap = read_file(kWrapKeyFile);
    EXPECT_EQ(count("sig"), 1);
    // The sizes are checked before raw pointers go to calls that read fixed lengths: 80 is the
    // 64-byte signing key plus the 16-byte secretbox authenticator, 24 the box nonce, 32 the
    // wrapping key. On a mismatch the empty result cannot equal the 32-byte tag the callers
    // compare it with.
    if (sealed.size() != 80 || box_nonce.size() != 24 || wrap.size() != 32) {
      ADD_FAILURE() << "sizes " << sealed.size() << " " << box_nonce.size() << " " << wrap.size();
      return {};
    }
    unsigned char signing[64];
    // The open call returns 0 only when the authenticator matches, so this also shows that the
    // file on disk is the key the row was sealed with.
    EXPECT_EQ(
        crypto_secretbox_open_easy(signing, reinterpret_cast<const unsigned char *>(sealed.data()),
                                   80, reinterpret_cast<const unsigned char *>(box_nonce.data()),
                                   reinterpret_cast<const unsigned char *>(wrap.data())),
        0);
    std::vector<unsigned char> tag(32);
    // The signing key is the message and the token's nonce is the BLAKE2b key. Swapping the two
    // would still give 32 bytes, but another tag.
    EXPECT_EQ(crypto_generichash(tag.data(), 32, signing, 64, nonce, 32), 0);
    return tag;
  }
  // A new context in place of ctx_: it reads the wrapping key file afresh.
  void reopen() {
    // A failed ASSERT leaves only this helper, not the calling test. Clearing ctx_ between the two
    // steps drops the finalized pointer before the new context is asked for.
    ASSERT_EQ(VarnexFinalize(ctx_), 0);
    ctx_ = nullptr;
    ASSERT_EQ(VarnexInitialize(&ctx_), 0);
  }
  // get_key gives a key; the guard wipes and frees it.
  bool key_loads() {
    GuardedKey key(get_key(ctx_), kSigningKeyBytes);
    return key.ok();
  }
};

// ---- the signing key ----

TEST_P(KeyTest, CreateStoresOneSealedRowAndTheWrapKeyFile) {
  // An open context alone has made neither the row nor the file, so what is found below is the
  // work of key_create.
  EXPECT_EQ(key_exist(ctx_), KeyRows::none);
  EXPECT_FALSE(exists(kWrapKeyFile));
  // key_create answers 1 for success and 0 for failure, the opposite sense to
  // VarnexDestroyAllToken, which answers 0 for success.
  ASSERT_EQ(key_create(ctx_, true), 1);
  EXPECT_EQ(key_exist(ctx_), KeyRows::one);
  EXPECT_EQ(scalar("SELECT count(1) FROM sig WHERE length(key) = 80 AND length(nonce) = 24 AND "
                   "x IS NULL"),
            1);
  // The query above counts rows of the right shape and this one counts all rows; both being 1
  // rules out a second row of another shape.
  EXPECT_EQ(count("sig"), 1);
  EXPECT_EQ(read_file(kWrapKeyFile).size(), 32u);
  // The directory may be listed by other users, so the secrecy of the wrapping key rests on the
  // file's own mode.
  EXPECT_EQ(mode_of(wrap_path()), 0600u);
  EXPECT_EQ(mode_of(path(kWrapKeyDir)), 0755u);
  // A single entry also shows that writing the key left no temporary file beside it.
  EXPECT_EQ(key_dir_entries(), std::set<std::string>{"wrap.key"});
  EXPECT_TRUE(key_loads());

  std::string first_key = text("SELECT key FROM sig");
  std::string first_nonce = text("SELECT nonce FROM sig");
  std::string wrap = read_file(kWrapKeyFile);
  ASSERT_EQ(key_create(ctx_, true), 1);
  EXPECT_EQ(count("sig"), 1);
  EXPECT_NE(text("SELECT key FROM sig"), first_key);
  // Both sealings use the same wrapping key, and secretbox requires a different nonce for each
  // message under one key, so the nonce has to change along with the signing key.
  EXPECT_NE(text("SELECT nonce FROM sig"), first_nonce);
  EXPECT_EQ(read_file(kWrapKeyFile), wrap);  // sealing reuses the file
  EXPECT_THAT(vtest::logs(), IsEmpty());
}

TEST_P(KeyTest, CreateDeletesEveryTokenOfEveryUser) {
  ASSERT_EQ(key_create(ctx_, true), 1);
  // Between them the rows cover two users and the four token tables, so a deletion limited to one
  // account or one table would leave the sum below above zero.
  exec("INSERT INTO token VALUES (x'01', 1, 7, 1, '', ''), (x'02', 1, 8, 1, '', '')");
  exec("INSERT INTO trust VALUES (7, x'01', 1, '', ''), (8, x'02', 1, '', '')");
  exec("INSERT INTO tfail VALUES (x'01', 1)");
  exec("INSERT INTO tjail VALUES (x'02', 1, '', '')");
  // A token's tag depends on the signing key, so under a new key the old tokens can no longer
  // validate, and their rows go in the same call.
  ASSERT_EQ(key_create(ctx_, true), 1);
  EXPECT_EQ(count("token") + count("trust") + count("tfail") + count("tjail"), 0);
}

TEST_P(KeyTest, StoreReplacesRowsAnotherPartyLeft) {
  // NULLs in x never conflict, so sig can hold two rows.
  exec("INSERT INTO sig VALUES (x'01', x'02', NULL), (x'03', x'04', NULL)");
  // Two rows give the same answer as an empty table: KeyRows::one stands for exactly one row.
  EXPECT_EQ(key_exist(ctx_), KeyRows::none);
  ASSERT_EQ(key_create(ctx_, true), 1);
  // An insert that relied on a conflict to replace the old key would leave three rows here. One
  // row shows that the old ones are deleted first or along with it.
  EXPECT_EQ(count("sig"), 1);
  EXPECT_EQ(key_exist(ctx_), KeyRows::one);
  EXPECT_TRUE(key_loads());
}

TEST_P(KeyTest, SeveralKeyRowsAreNoKeyAndValidateNothingSilently) {
  VARNEX_SQLITE_ONLY();
  std::string token = issue(kAlice);
  // The copy is identical to the good row, so the refusal below comes from the number of rows and
  // not from a key that fails to open.
  exec("INSERT INTO sig SELECT key, nonce, NULL FROM sig");
  vtest::clear_logs();
  EXPECT_EQ(valid(token), 0);
  EXPECT_EQ(trusted(kAlice, token), 0);
  EXPECT_THAT(vtest::logs(), IsEmpty());
  // This removes the copy and keeps the row that issue stored. The token validates again, so the
  // refusals above changed nothing in the database.
  exec("DELETE FROM sig WHERE rowid > 1");
  EXPECT_EQ(valid(token), 1);
}

TEST_P(KeyTest, FailedStoreLeavesSigAndTokensAsTheyWere) {
  exec("INSERT INTO sig VALUES (x'01', x'02', NULL), (x'03', x'04', NULL)");
  exec("INSERT INTO token VALUES (x'05', 1, 7, 1, '', '')");
  // Only the step that stores the new key is made to fail. Whatever key_create deletes around it
  // has to come back by rollback, which the unchanged sig rows and the surviving token show.
  fault_store::arm("stmt_sig_set", SQLITE_CONSTRAINT);
  std::string before = sig_rows();
  EXPECT_EQ(key_create(ctx_, true), 0);
  EXPECT_EQ(sig_rows(), before);
  EXPECT_EQ(count("token"), 1);
  // A transaction left open would still be there when the same context tries again below.
  expect_no_open_transaction();
  // 19 is the value of SQLITE_CONSTRAINT, the code armed above.
  EXPECT_THAT(unit_logs(), ElementsAre(MatchesRegex(step_error("19 constraint failed"))));

  fault_store::disarm();
  ASSERT_EQ(key_create(ctx_, true), 1);
  EXPECT_EQ(count("sig"), 1);
  EXPECT_EQ(count("token"), 0);
}

TEST_P(KeyTest, StoredSizesOtherThanEightyAndTwentyFour) {
  VARNEX_SQLITE_ONLY();
  ASSERT_EQ(key_create(ctx_, true), 1);
  // Each case is one byte off in one column while the other column is right, so neither length
  // check can stand in for the other.
  const struct {
    int key, nonce;
  } cases[] = {{79, 24}, {81, 24}, {80, 23}, {80, 25}};
  for (const auto &c : cases) {
    exec("UPDATE sig SET key = randomblob(" + std::to_string(c.key) + "), nonce = randomblob(" +
         std::to_string(c.nonce) + ")");
    vtest::clear_logs();
    // The sizes must be refused before unsealing, which reads a fixed 24 bytes of nonce: given 23,
    // it would read one byte past the end.
    EXPECT_EQ(get_key(ctx_), nullptr);
    EXPECT_THAT(unit_logs(), ElementsAre("key: size mismatch: except 80 24, got " +
                                         std::to_string(c.key) + " " + std::to_string(c.nonce)));
  }
}

TEST_P(KeyTest, AnotherWrapKeyOpensNothingSilently) {
  std::string token = issue(kAlice);
  // The new file has the right size and mode and differs only in its bytes, so nothing but the
  // seal's authenticator can tell that it is the wrong key.
  write_file(kWrapKeyFile, random_bytes(32), 0600);
  // The open context goes on using the wrapping key it has already read, so the replaced file
  // matters only to a new one.
  reopen();
  vtest::clear_logs();
  EXPECT_EQ(get_key(ctx_), nullptr);
  EXPECT_THAT(vtest::logs(), IsEmpty());
  // The count of key rows does not depend on whether the row can be opened, so KeyRows::one is no
  // promise that get_key succeeds.
  EXPECT_EQ(key_exist(ctx_), KeyRows::one);
  EXPECT_EQ(valid(token), 0);
  // get_key was silent when called directly above; the one line appears when a validation needed
  // the key and got none.
  EXPECT_THAT(unit_logs(), ElementsAre("key: get_key failed"));

  // Replacing the signing key seals it under the key now configured.
  ASSERT_EQ(VarnexDestroyAllToken(ctx_), 0);
  EXPECT_EQ(valid(issue(kAlice)), 1);
}

TEST_P(KeyTest, UnusableWrapKeyFile) {
  std::string token = issue(kAlice);
  std::string p = wrap_path();
  // What refuses a key file that others may read, or that a link stands in
  // for: whoever put it there would know the key that seals every token.
  const std::vector<std::string> refused_as = {
      "state: refusing " + p + ": ",
      "key: cannot read wrap key " + p + ": Operation not permitted"};
  // A refusal logs two lines in this order, first the reason and then the failed read. For a file
  // of mode 0644 the first ends in "group or others may read it" and the second stays the same.
  auto refused = [&](const std::string &why) {
    return std::vector<std::string>{refused_as[0] + why, refused_as[1]};
  };
  const struct {
    const char *name;
    // A plain function pointer accepts only lambdas without captures, so each one gets the path as
    // its argument.
    void (*spoil)(const std::string &);
    std::vector<std::string> messages;
  } cases[] = {
      {"missing",
       [](const std::string &f) { unlink(f.c_str()); },
       {"key: cannot read wrap key " + p + ": No such file or directory"}},
      {"short",
       [](const std::string &f) {
         // Mode "w" truncates the existing file and keeps its permissions, so the length is all
         // that is wrong with it.
         FILE *o = fopen(f.c_str(), "w");
         fputs(std::string(31, 'k').c_str(), o);
         fclose(o);
       },
       {"key: wrap key " + p + " holds 31 bytes, not 32"}},
      {"long",
       [](const std::string &f) {
         // A reader that stopped after 32 bytes would take this file for a good key, so the excess
         // byte has to be noticed too.
         FILE *o = fopen(f.c_str(), "w");
         fputs(std::string(33, 'k').c_str(), o);
         fclose(o);
       },
       {"key: wrap key " + p + " holds 33 bytes, not 32"}},
      {"directory",
       [](const std::string &f) {
         // With mode 0700 the directory is closed to group and others, so the refusal has to come
         // from the file type.
         unlink(f.c_str());
         mkdir(f.c_str(), 0700);
       },
       refused("it is not a regular file")},
      {"readable by others", [](const std::string &f) { EXPECT_EQ(chmod(f.c_str(), 0644), 0); },
       refused("group or others may read it")},
      {"readable by the group", [](const std::string &f) { EXPECT_EQ(chmod(f.c_str(), 0640), 0); },
       refused("group or others may read it")},
      {"link to a private copy",
       [](const std::string &f) {
         // The copy has the right bytes and takes over the private mode, so following the link
         // would find a working key. Only a check of the link itself refuses it.
         std::filesystem::copy_file(f, f + ".copy");
         unlink(f.c_str());
         EXPECT_EQ(symlink((f + ".copy").c_str(), f.c_str()), 0);
       },
       refused("it is a symbolic link")},
  };
  std::string wrap = read_file(kWrapKeyFile);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(p);
    reopen();
    vtest::clear_logs();
    EXPECT_EQ(get_key(ctx_), nullptr);
    EXPECT_EQ(unit_logs(), c.messages);
    EXPECT_EQ(valid(token), 0);
    // With no file present key_create would make a new one, as the first test shows, so sealing is
    // tried only against files that exist but are bad.
    if (std::string(c.name) == "missing") {
      EXPECT_FALSE(exists(kWrapKeyFile));  // opening never creates a key
    } else {
      // Sealing refuses a bad file rather than replacing it.
      std::string sig = sig_rows();
      vtest::clear_logs();
      EXPECT_EQ(key_create(ctx_, true), 0);
      // Sealing gives the same messages as opening, so both apply the same rules to the file.
      EXPECT_EQ(unit_logs(), c.messages);
      EXPECT_EQ(sig_rows(), sig);
    }
    // At most one of rmdir and unlink succeeds on what a case left behind: rmdir takes the
    // directory, unlink a file or the link itself. The name must be free before write_file puts
    // the good key back.
    rmdir(p.c_str());
    unlink(p.c_str());
    unlink((p + ".copy").c_str());
    write_file(kWrapKeyFile, wrap, 0600);
    // The same context recovers without a reopen, so a failed read of the key file is not
    // remembered, whereas a successful one is kept.
    EXPECT_EQ(valid(token), 1);
  }
}

TEST_P(KeyTest, AContextReadsTheWrapKeyFileOnceAndLaterContextsSeeItReplaced) {
  std::string token = issue(kAlice);
  std::string wrap = read_file(kWrapKeyFile);
  // Without the file the open context goes on tagging: no use reads it.
  ASSERT_EQ(unlink(wrap_path().c_str()), 0);
  EXPECT_EQ(valid(token), 1);
  std::string second = issue(kBob);
  EXPECT_EQ(valid(second), 1);
  EXPECT_FALSE(exists(kWrapKeyFile));  // nor is one made in its place
  VarnexContext *later = nullptr;
  ASSERT_EQ(VarnexInitialize(&later), 0);
  // A new context has no wrapping key in memory and finds no file, so the token that ctx_ still
  // accepts gets 0 here.
  EXPECT_EQ(VarnexIsValidToken(later, token.data(), token.size()), 0);
  ASSERT_EQ(VarnexFinalize(later), 0);

  // A replaced file is what contexts opened after it use.
  write_file(kWrapKeyFile, random_bytes(32), 0600);
  ASSERT_EQ(VarnexInitialize(&later), 0);
  EXPECT_EQ(VarnexIsValidToken(later, token.data(), token.size()), 0);
  ASSERT_EQ(VarnexFinalize(later), 0);
  // The row is still sealed under the first wrapping key, which ctx_ holds in memory, so the old
  // context works where the new one has just failed.
  EXPECT_EQ(valid(token), 1);
  // Nothing resealed the row in the meantime, so the first key file opens it again. The token
  // issued while the file was gone then validates, which shows that it was tagged with the same
  // signing key.
  write_file(kWrapKeyFile, wrap, 0600);
  ASSERT_EQ(VarnexInitialize(&later), 0);
  EXPECT_EQ(VarnexIsValidToken(later, second.data(), second.size()), 1);
  ASSERT_EQ(VarnexFinalize(later), 0);
}

// A re-keying (a new wrapping key file, then every token revoked) while two
// contexts live: whichever revokes and whichever issues first, every token
// issued after it validates in both and in a fresh context.
TEST_P(KeyTest, TwoContextsLiveAcrossARekeyingInEitherOrder) {
  // The four rounds let each context revoke once with each context issuing first. ctx_ lives
  // through all of them, so in later rounds it has already been through earlier re-keyings, while
  // the other context is new each time.
  for (int rekeyer : {0, 1})
    for (int first : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "rekeyer " << rekeyer << " first " << first);
      VarnexContext *other = nullptr;
      ASSERT_EQ(VarnexInitialize(&other), 0);
      VarnexContext *both[2] = {ctx_, other};
      auto issue_in = [&](VarnexContext *c) {
        // A token is 64 raw bytes in unpadded base64: 512 bits at 6 per character is 85.3, rounded
        // up to 86.
        std::string token(86, '\0');
        EXPECT_EQ(VarnexCreateToken(c, kAlice, "", 0, "", 0, token.data(), token.size()), 0);
        return token;
      };
      // Each has read the old key file and unsealed the old signing key.
      for (VarnexContext *c : both) {
        std::string token = issue_in(c);
        ASSERT_EQ(VarnexIsValidToken(c, token.data(), token.size()), 1);
      }
      // The file changes before the revocation, so the revoking context has to read it again.
      // Sealing with the wrapping key it kept would store a row that a fresh context cannot open.
      write_file(kWrapKeyFile, random_bytes(32), 0600);
      ASSERT_EQ(VarnexDestroyAllToken(both[rekeyer]), 0);
      // Braced initializers are evaluated left to right, so both[first] does issue first. With
      // first = 1 the other context issues, then ctx_.
      std::vector<std::string> tokens = {issue_in(both[first]), issue_in(both[1 - first])};
      VarnexContext *fresh = nullptr;
      ASSERT_EQ(VarnexInitialize(&fresh), 0);
      // Both tokens are checked in all three contexts. The context that did not revoke still held
      // the old wrapping key and the old signing key, and has to replace both on its own.
      for (const std::string &t : tokens)
        for (VarnexContext *c : {ctx_, other, fresh})
          EXPECT_EQ(VarnexIsValidToken(c, t.data(), t.size()), 1);
      EXPECT_EQ(VarnexFinalize(fresh), 0);
      EXPECT_EQ(VarnexFinalize(other), 0);
    }
}

// The signing key is unsealed once and kept while its row stays; a new
// row (any context's re-keying) is unsealed afresh.
TEST_P(KeyTest, TheSigningKeyIsKeptUntilItsRowChanges) {
  std::string token = issue(kAlice);
  ASSERT_EQ(valid(token), 1);
  // The address is compared and not the bytes, because the kept buffer is inaccessible between
  // uses and reading it here would end the process.
  const unsigned char *kept = ctx_->signing_key;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(valid(token), 1);
  EXPECT_EQ(valid(issue(kBob)), 1);
  EXPECT_EQ(ctx_->signing_key, kept);
  const std::string row = sig_rows();
  VarnexContext *other = nullptr;
  ASSERT_EQ(VarnexInitialize(&other), 0);
  ASSERT_EQ(VarnexDestroyAllToken(other), 0);
  EXPECT_NE(sig_rows(), row);
  // ctx_ still had the old signing key in memory. Refusing the token shows that it compares the
  // stored row before using the kept key.
  EXPECT_EQ(valid(token), 0);
  std::string later(86, '\0');
  ASSERT_EQ(VarnexCreateToken(other, kAlice, "", 0, "", 0, later.data(), later.size()), 0);
  EXPECT_EQ(valid(later), 1);
  EXPECT_EQ(VarnexFinalize(other), 0);
}

TEST_P(KeyTest, ExistingWrapKeyFileIsUsed) {
  std::string wrap = random_bytes(32);
  // The file is in place before the first token, so the signing key must be sealed with it instead
  // of with a newly made one.
  write_file(kWrapKeyFile, wrap, 0600);
  std::string token = issue(kAlice);
  EXPECT_EQ(read_file(kWrapKeyFile), wrap);
  auto raw = vtest::raw_of(token);
  ASSERT_EQ(raw.size(), 64u);
  // The first 32 raw bytes are the nonce and the last 32 the tag. independent_tag reads the file
  // again, so a match ties the token, the sig row and this wrapping key together.
  EXPECT_EQ(independent_tag(raw.data()), std::vector<unsigned char>(raw.begin() + 32, raw.end()));
}

TEST_P(KeyTest, ProcessesStartingTogetherShareOneWrapKey) {
  VARNEX_SQLITE_ONLY();
  // Every sealed key any process stores is kept aside, to be opened later.
  exec("CREATE TABLE sealed(key BLOB, nonce BLOB)");
  // Each create replaces the row in sig, so without the trigger only the last of the eight keys
  // would be left to check.
  exec(
      "CREATE TRIGGER keep AFTER INSERT ON sig BEGIN "
      "INSERT INTO sealed VALUES (new.key, new.nonce); END");
  constexpr int kProcesses = 8;
  // The two pipes form a starting gate. Each child writes a byte to ready and blocks reading gate;
  // after eight bytes the parent closes its write end, and all the reads return at end of file
  // together.
  int ready[2], gate[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Every copy of the write end has to be closed before a read sees end of file. A child that
      // kept its own would hold back itself and the others.
      close(gate[1]);
      VarnexContext *ctx = nullptr;
      // The result is kept rather than acted on, so a child that failed to initialize still
      // reports ready. The parent then sees a bad exit status instead of waiting for a byte that
      // never comes.
      int ok = VarnexInitialize(&ctx) == 0;
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(gate[0], &c, 1);  // all go when the gate closes
      // _exit skips the exit handlers and buffered output inherited from the parent, and keeps the
      // child from running the rest of the test.
      _exit(ok && key_create(ctx, true) == 1 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < kProcesses; ++i) {
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
  }
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(gate[0]);
  close(ready[0]);
  close(ready[1]);

  std::string wrap = read_file(kWrapKeyFile);
  ASSERT_EQ(wrap.size(), 32u);
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(side(), "SELECT key, nonce FROM sealed", -1, &st, nullptr),
            SQLITE_OK);
  int opened = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ASSERT_EQ(sqlite3_column_bytes(st, 0), 80);
    unsigned char signing[64];
    // A sealed key opens only under the wrapping key that sealed it. Had one process sealed with a
    // key file that another then replaced, opened would be 7 and not 8.
    opened += crypto_secretbox_open_easy(
                  signing, static_cast<const unsigned char *>(sqlite3_column_blob(st, 0)), 80,
                  static_cast<const unsigned char *>(sqlite3_column_blob(st, 1)),
                  reinterpret_cast<const unsigned char *>(wrap.data())) == 0;
  }
  sqlite3_finalize(st);
  EXPECT_EQ(opened, kProcesses);
  EXPECT_TRUE(key_loads());
  EXPECT_EQ(key_dir_entries(), std::set<std::string>{"wrap.key"});
}

TEST_P(KeyTest, AnUnreadableKeyTableFailsTheTokenAndDestroysNothing) {
  std::string first = issue(kAlice);
  std::string sealed = text("SELECT key FROM sig");
  // A failed look at the key table must not pass for an empty one: creating a key then would
  // replace the signing key and delete every token.
  for (int code : {SQLITE_BUSY, SQLITE_IOERR}) {
    fault_store::arm("stmt_sig_exist", code);
    std::string token(86, '\0');
    EXPECT_EQ(VarnexCreateToken(ctx_, kBob, "ip", -1, "agent", -1, token.data(), token.size()), -1)
        << code;
    // One failed step shows that the fault was reached and that the call gave up there instead of
    // trying again.
    EXPECT_EQ(fault_store::failed_steps(), 1);
  }
  fault_store::disarm();
  EXPECT_EQ(text("SELECT key FROM sig"), sealed);
  EXPECT_EQ(count("token"), 1);
  EXPECT_EQ(count("trust"), 1);
  EXPECT_EQ(valid(first), 1);
}

TEST_P(KeyTest, ProcessesIssuingTheFirstTokenTogetherShareOneKey) {
  constexpr int kProcesses = 16;
  const std::string dir = path("/issued/");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  int issued = vtest::run_together(kProcesses, [&](int i) {
    VarnexContext *ctx = nullptr;
    if (VarnexInitialize(&ctx) != 0) return 1;
    std::string token(86, '\0');
    // Each process issues for its own uid, so the trust rows can be checked one account at a time
    // below.
    int rc = VarnexCreateToken(ctx, kAlice + static_cast<uid_t>(i), "ip", -1, "agent", -1,
                               token.data(), token.size());
    VarnexFinalize(ctx);
    if (rc != 0) return 1;
    // The token goes back through a file named after the index, since the parent does not see the
    // memory of the child.
    std::ofstream(dir + std::to_string(i)) << token;
    return 0;
  });
  ASSERT_EQ(issued, kProcesses);
  // Looking for a key and creating one must act as a single step. Otherwise a slower process would
  // replace the key just made and delete the tokens issued under it, and the counts below would
  // fall short of 16.
  EXPECT_EQ(count("sig"), 1);
  EXPECT_EQ(count("token"), kProcesses);
  for (int i = 0; i < kProcesses; ++i) {
    std::string token = read_file("/issued/" + std::to_string(i));
    EXPECT_EQ(valid(token), 1) << i;
    EXPECT_EQ(trusted(kAlice + static_cast<uid_t>(i), token), 1) << i;
  }
}

// GoogleTest runs suites whose names end in DeathTest before the others, which favours forking
// while few threads exist. The helpers and ctx_ come from KeyTest.
class KeyDeathTest : public KeyTest {};

TEST_P(KeyDeathTest, LoadedKeyIsReadOnlyUntilMadeWritable) {
  ASSERT_EQ(key_create(ctx_, true), 1);
  GuardedKey key(get_key(ctx_), kSigningKeyBytes);
  ASSERT_TRUE(key.ok());
  unsigned char *p = key.get();
  // EXPECT_DEATH runs the write in a child process, so the fault does not end this one; the empty
  // pattern accepts whatever the child prints.
  EXPECT_DEATH(p[0] ^= 1, "");
  ASSERT_EQ(sodium_mprotect_readwrite(p), 0);
  // The same write succeeds once the protection is lifted, so the death above came from the page
  // protection and not from a bad pointer.
  p[0] ^= 1;
}

TEST_P(KeyDeathTest, TheKeptWrapKeyIsInaccessibleBetweenUses) {
  std::string token = issue(kAlice);
  ASSERT_EQ(valid(token), 1);
  // Without this check a null pointer would also kill the child below and pass for protected
  // memory.
  ASSERT_NE(ctx_->wrap_key, nullptr);
  // volatile forces the read whose value is thrown away. Without it the compiler could drop the
  // statement and the child would survive.
  volatile const unsigned char *p = ctx_->wrap_key;
  EXPECT_DEATH((void)p[0], "");
  EXPECT_EQ(valid(token), 1);  // and readable again for the next use
}

TEST_P(KeyDeathTest, TheKeptSigningKeyIsInaccessibleBetweenUses) {
  std::string token = issue(kAlice);
  ASSERT_EQ(valid(token), 1);
  ASSERT_NE(ctx_->signing_key, nullptr);
  volatile const unsigned char *p = ctx_->signing_key;
  EXPECT_DEATH((void)p[0], "");
  // Validation has to open the buffer and close it again around each use, so a further call must
  // work after the probe.
  EXPECT_EQ(valid(token), 1);
}

// ---- issuing and checking tokens ----

TEST_P(KeyTest, FirstTokenCreatesTheKeyAndIsTrustedByItsUser) {
  std::string token = issue(kAlice);
  EXPECT_EQ(count("sig"), 1);
  // These are the characters of URL-safe base64, so a token also carries no '=' padding.
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  }));
  EXPECT_EQ(valid(token), 1);
  EXPECT_EQ(trusted(kAlice, token), 1);
  EXPECT_EQ(trusted(kBob, token), 0);
  std::string n = vtest::nonce_sql(token);
  EXPECT_EQ(
      scalar("SELECT count(1) FROM token WHERE nonce = " + n +
             " AND uid = 1000 AND ctime = atime AND ip = '192.0.2.7' AND agent = 'Agent/1.0'"),
      1);
  EXPECT_EQ(scalar("SELECT count(1) FROM trust WHERE nonce = " + n +
                   " AND uid = 1000 AND ip = '192.0.2.7' AND agent = 'Agent/1.0'"),
            1);

  // The callback receives pointers with lengths, so the texts are copied while it runs. The
  // pointers inside the copied info are not followed afterwards; only its times and lengths are.
  struct Seen {
    int calls = 0;
    VarnexTokenInfo info{};
    std::string id, ip, agent;
  } seen;
  ASSERT_EQ(VarnexGetInfo(ctx_, token.data(), 86, &seen,
                          [](void *data, const VarnexTokenInfo *info) {
                            auto *s = static_cast<Seen *>(data);
                            ++s->calls;
                            s->info = *info;
                            s->id.assign(info->id, info->id_len);
                            s->ip.assign(info->ip, info->ip_len);
                            s->agent.assign(info->agent, info->agent_len);
                          }),
            0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.info.ctime, seen.info.atime);
  EXPECT_EQ(seen.info.ctime, now());
  // The id is as long as the nonce alone: 32 bytes are 256 bits, at 6 per character 42.7, rounded
  // up to 43.
  EXPECT_EQ(seen.info.id_len, 43u);
  EXPECT_EQ(seen.id, id_of(token));
  EXPECT_EQ(seen.ip, "192.0.2.7");
  EXPECT_EQ(seen.agent, "Agent/1.0");
  EXPECT_THAT(vtest::logs(), IsEmpty());
}

TEST_P(KeyTest, TheTokenAndItsTrustRowCommitTogether) {
  VARNEX_SQLITE_ONLY();
  issue(kAlice);  // the key exists from here on
  int commits = 0;
  // A commit hook that returns nonzero turns the commit into a rollback, so the comma expression
  // counts and then yields 0.
  sqlite3_commit_hook(
      db(), [](void *n) { return ++*static_cast<int *>(n), 0; }, &commits);
  // The new device's notice is queued in the same commit and handed on in
  // one of its own.
  issue(kBob);
  EXPECT_EQ(commits, 2);
  ASSERT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_NOTIFY_NEW_DEVICE, 0), 0);
  commits = 0;
  issue(kBob);
  // With the notice switched off one commit is left. Separate commits for the token row and the
  // trust row would make it two.
  EXPECT_EQ(commits, 1);
  // The hook holds the address of a local variable and has to be removed before that goes out of
  // scope.
  sqlite3_commit_hook(db(), nullptr, nullptr);
}

TEST_P(KeyTest, ATrustRowThatCannotBeWrittenTakesItsTokenRowWithIt) {
  // The key and one token for each user exist already, so the call below can fail only at the
  // armed statement.
  issue(kAlice);
  issue(kBob);
  fault_store::arm("stmt_trust_add", SQLITE_CONSTRAINT);
  char token[86];
  vtest::clear_logs();
  EXPECT_EQ(VarnexCreateToken(ctx_, kBob, "ip", -1, "agent", -1, token, sizeof token), -1);
  EXPECT_EQ(fault_store::failed_steps(), 1);
  fault_store::disarm();
  // A token row left without its trust row would show here as 3 tokens against 2 trust rows.
  EXPECT_EQ(count("token"), 2);
  EXPECT_EQ(count("trust"), 2);
  expect_no_open_transaction();
  EXPECT_THAT(unit_logs(), ElementsAre(MatchesRegex(step_error("19 constraint failed"))));
}

TEST_P(KeyTest, TagIsBlake2bOfTheSigningKeyKeyedByTheNonce) {
  // Each round draws a new nonce under the same signing key, so the tag has to follow the nonce
  // and cannot match by being constant.
  for (int i = 0; i < 3; ++i) {
    auto raw = vtest::raw_of(issue(kAlice));
    ASSERT_EQ(raw.size(), 64u);
    EXPECT_EQ(independent_tag(raw.data()), std::vector<unsigned char>(raw.begin() + 32, raw.end()));
  }
}

TEST_P(KeyTest, TokensOfOneClientDiffer) {
  std::string a = issue(kAlice), b = issue(kAlice);
  EXPECT_NE(a, b);
  EXPECT_NE(id_of(a), id_of(b));
  EXPECT_EQ(count("token"), 2);
}

TEST_P(KeyTest, ClientTextsAreStoredWithTheirLengths) {
  std::string token(86, '\0');
  ASSERT_EQ(VarnexCreateToken(ctx_, kAlice, "", 0, "", 0, token.data(), 86), 0);
  // Comparing with '' is not true for NULL, so this also shows that empty texts are stored as
  // empty strings.
  EXPECT_EQ(scalar("SELECT count(1) FROM token WHERE ip = '' AND agent = ''"), 1);
  // A length cuts the text; a negative one runs to the NUL.
  ASSERT_EQ(VarnexCreateToken(ctx_, kAlice, "10.1.2.3:junk", 8, "full agent", -1, token.data(), 86),
            0);
  EXPECT_EQ(scalar("SELECT count(1) FROM token WHERE ip = '10.1.2.3' AND agent = 'full agent'"), 1);
}

TEST_P(KeyTest, NewDatabaseValidatesNothingAndCreatesNoKey) {
  // Checking a token must not create a key as issuing does, or a mere question would write to a
  // new database.
  EXPECT_EQ(valid(vtest::foreign_token()), 0);
  EXPECT_EQ(count("sig"), 0);
  EXPECT_FALSE(exists(kWrapKeyFile));
  EXPECT_THAT(vtest::logs(), IsEmpty());
}

TEST_P(KeyTest, AChangedCharacterInvalidates) {
  std::string token = issue(kAlice);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Character i holds bits 6i to 6i + 5. Positions 0 and 20 lie in the 256-bit nonce, 42 covers
  // bits 252 to 257 and so straddles nonce and tag, 43 and 84 lie in the tag.
  for (size_t pos : {0u, 20u, 42u, 43u, 84u}) {
    std::string t = token;
    // The next character of the alphabet is still legal base64, and the modulus wraps '_' round to
    // 'A', so the token decodes and fails only on its tag.
    t[pos] = alphabet[(alphabet.find(t[pos]) + 1) % 64];
    EXPECT_EQ(valid(t), 0) << pos;
  }
  std::string t = token;
  // The last character holds 512 - 85 * 6 = 2 real bits and 4 spare ones. 'A' is 0 and 'Q' is 16,
  // so the exchange changes a real bit and leaves the spare bits zero.
  t[85] = t[85] == 'A' ? 'Q' : 'A';  // the last character keeps its spare bits zero
  EXPECT_EQ(valid(t), 0);
  EXPECT_THAT(vtest::logs(), IsEmpty());

  t = token;
  t[32] = '=';  // 32 characters read: 24 bytes, no bits left over
  EXPECT_EQ(valid(t), 0);
  EXPECT_THAT(unit_logs(), ElementsAre("codec: decode_base64 return 24, except 86"));
  EXPECT_EQ(valid(token), 1);
}

TEST_P(KeyTest, GetInfoReadsTimesBeyond32Bits) {
  std::string token = issue(kAlice);
  // Both values lie above 2^32 = 4294967296. Read through 32 bits, 5000000000 would come back as
  // 705032704.
  exec("UPDATE token SET ctime = 5000000000, atime = 6000000001");
  VarnexTokenInfo seen{};
  ASSERT_EQ(VarnexGetInfo(ctx_, token.data(), 86, &seen,
                          [](void *data, const VarnexTokenInfo *info) {
                            *static_cast<VarnexTokenInfo *>(data) = *info;
                          }),
            0);
  EXPECT_EQ(seen.ctime, static_cast<time_t>(5000000000LL));
  EXPECT_EQ(seen.atime, static_cast<time_t>(6000000001LL));
}

TEST_P(KeyTest, GetInfoOfATokenNeverIssued) {
  issue(kAlice);
  // The foreign token is well formed, so it decodes and the failure comes from the lookup; the
  // callback must not run and the log names its id.
  std::string foreign = vtest::foreign_token();
  int calls = 0;
  auto cb = [](void *data, const VarnexTokenInfo *) { ++*static_cast<int *>(data); };
  vtest::clear_logs();
  EXPECT_EQ(VarnexGetInfo(ctx_, foreign.data(), 86, &calls, cb), -1);
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(unit_logs(), ElementsAre("key: no info founded for token " + id_of(foreign) + "!"));
}

TEST_P(KeyTest, DestroyedTokenStillValidatesButIsGone) {
  std::string token = issue(kAlice);
  std::string other = issue(kAlice);
  // A second account trusts the same token, so destroying it has to remove the trust of every
  // account and not only that of the one it was issued to.
  ASSERT_EQ(trust(kBob, token), 0);
  std::string n = vtest::nonce_sql(token);
  exec("INSERT INTO tfail VALUES (" + n + ", 1)");
  exec("INSERT INTO tjail VALUES (" + n + ", 1, '', '')");
  vtest::clear_logs();
  VarnexDestroyToken(ctx_, token.data(), 86);
  EXPECT_THAT(vtest::logs(), IsEmpty());
  // Validation rests on the nonce, the tag and the signing key, not on the token row. A caller
  // that must notice destruction has to ask about trust as well.
  EXPECT_EQ(valid(token), 1);
  EXPECT_EQ(trusted(kAlice, token), 0);
  EXPECT_EQ(trusted(kBob, token), 0);
  EXPECT_EQ(scalar("SELECT count(1) FROM token WHERE nonce = " + n) +
                scalar("SELECT count(1) FROM tfail WHERE nonce = " + n) +
                scalar("SELECT count(1) FROM tjail WHERE nonce = " + n),
            0);
  int calls = 0;
  EXPECT_EQ(VarnexGetInfo(ctx_, token.data(), 86, &calls,
                          [](void *data, const VarnexTokenInfo *) { ++*static_cast<int *>(data); }),
            -1);
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(unit_logs(), ElementsAre("key: no info founded for token " + id_of(token) + "!"));
  // The other token is untouched.
  EXPECT_EQ(trusted(kAlice, other), 1);
  EXPECT_EQ(count("token"), 1);
}

TEST_P(KeyTest, DestroyOfNothingDeletesNothingSilently) {
  std::string token = issue(kAlice);
  std::string foreign = vtest::foreign_token();
  // This token decodes but matches no row, and the next has the wrong length; neither is logged.
  // The bad character further down is, because it fails in decoding.
  VarnexDestroyToken(ctx_, foreign.data(), 86);
  VarnexDestroyToken(ctx_, token.data(), 85);
  EXPECT_EQ(count("token"), 1);
  EXPECT_EQ(count("trust"), 1);
  EXPECT_THAT(vtest::logs(), IsEmpty());
  std::string bad = token;
  // '+' belongs to standard base64 but not to the URL-safe alphabet used here, so decoding stops
  // at once and reports 0 bytes.
  bad[0] = '+';
  VarnexDestroyToken(ctx_, bad.data(), 86);
  EXPECT_EQ(count("token"), 1);
  EXPECT_THAT(unit_logs(), ElementsAre("codec: decode_base64 return 0, except 86"));
}

TEST_P(KeyTest, DestroyAllInvalidatesEveryEarlierTokenAndKeepsAccountLocks) {
  std::string a = issue(kAlice), b = issue(kBob);
  ASSERT_EQ(trust(kBob, a), 0);
  exec("INSERT INTO tfail VALUES (" + vtest::nonce_sql(a) + ", 1)");
  exec("INSERT INTO tjail VALUES (" + vtest::nonce_sql(b) + ", 1, '', '')");
  exec("INSERT INTO ufail VALUES (1000, 1)");
  exec("INSERT INTO ujail VALUES (1000, 1, '', '')");
  exec("INSERT INTO config VALUES (1, 9)");
  std::string sig = text("SELECT key FROM sig");
  ASSERT_EQ(VarnexDestroyAllToken(ctx_), 0);
  EXPECT_NE(text("SELECT key FROM sig"), sig);
  EXPECT_EQ(valid(a), 0);
  EXPECT_EQ(valid(b), 0);
  EXPECT_EQ(count("token") + count("trust") + count("tfail") + count("tjail"), 0);
  // ufail and ujail are kept by uid and config is not tied to a token, so their single rows
  // outlive the signing key; the four tables keyed by nonce do not.
  EXPECT_EQ(count("ufail") + count("ujail") + count("config"), 3);
  EXPECT_EQ(valid(issue(kAlice)), 1);
  EXPECT_THAT(vtest::logs(), IsEmpty());
}

TEST_P(KeyTest, CreateTokenAlloc) {
  char *token = nullptr;
  ASSERT_EQ(VarnexCreateTokenAlloc(ctx_, kAlice, "ip", 2, "agent", 5, &token), 0);
  ASSERT_NE(token, nullptr);
  // The length is passed explicitly, so nothing here relies on a terminator after the 86
  // characters.
  EXPECT_EQ(VarnexIsValidToken(ctx_, token, 86), 1);
  free(token);

  EXPECT_EQ(VarnexCreateTokenAlloc(ctx_, kAlice, "ip", 2, "agent", 5, nullptr), -1);
  // The odd address is only a marker. Finding it unchanged after the failure shows that the out
  // parameter is left alone, so a caller must not free it on that path.
  char *kept = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(VarnexCreateTokenAlloc(ctx_, static_cast<uid_t>(-1), "ip", 2, "agent", 5, &kept), -1);
  EXPECT_EQ(kept, reinterpret_cast<char *>(0x1));
  EXPECT_EQ(count("token"), 1);
  EXPECT_THAT(vtest::logs(), IsEmpty());
}

// Argument failures: silent, and the database is not even opened.
class TokenArguments : public vtest::UnopenedTest {};

TEST_F(TokenArguments, FailSilentlyWithoutOpeningTheDatabase) {
  const uid_t none = static_cast<uid_t>(-1);
  // The extra character makes the string 87 long, so the calls that claim a length of 87 stay
  // inside it.
  std::string t = vtest::foreign_token() + "x";
  char buf[90];
  auto cb = [](void *, const VarnexTokenInfo *) {};
  // Each call from here on has one bad argument and good ones otherwise, so no check can hide
  // behind another.
  EXPECT_EQ(VarnexCreateToken(ctx_, none, "ip", 2, "ag", 2, buf, 86), -1);
  EXPECT_EQ(VarnexCreateToken(ctx_, 1, "ip", 2, "ag", 2, buf, 85), -1);
  EXPECT_EQ(VarnexCreateToken(ctx_, 1, "ip", 2, "ag", 2, buf, 87), -1);
  EXPECT_EQ(VarnexCreateToken(ctx_, 1, "ip", 2, "ag", 2, nullptr, 86), -1);
  EXPECT_EQ(VarnexCreateToken(ctx_, 1, nullptr, 2, "ag", 2, buf, 86), -1);
  EXPECT_EQ(VarnexCreateToken(ctx_, 1, "ip", 2, nullptr, 2, buf, 86), -1);
  EXPECT_EQ(VarnexCreateToken(nullptr, 1, "ip", 2, "ag", 2, buf, 86), -1);
  // Validation answers 0 for bad arguments too, so a caller cannot tell them from a token that
  // fails its check.
  EXPECT_EQ(VarnexIsValidToken(ctx_, t.data(), 85), 0);
  EXPECT_EQ(VarnexIsValidToken(ctx_, t.data(), 87), 0);
  EXPECT_EQ(VarnexIsValidToken(ctx_, nullptr, 86), 0);
  EXPECT_EQ(VarnexIsValidToken(nullptr, t.data(), 86), 0);
  EXPECT_EQ(VarnexGetInfo(ctx_, t.data(), 86, nullptr, nullptr), -1);
  EXPECT_EQ(VarnexGetInfo(ctx_, t.data(), 87, nullptr, cb), -1);
  EXPECT_EQ(VarnexGetInfo(ctx_, nullptr, 86, nullptr, cb), -1);
  EXPECT_EQ(VarnexGetInfo(nullptr, t.data(), 86, nullptr, cb), -1);
  VarnexDestroyToken(ctx_, t.data(), 87);
  VarnexDestroyToken(ctx_, nullptr, 86);
  VarnexDestroyToken(nullptr, t.data(), 86);
  EXPECT_EQ(VarnexDestroyAllToken(nullptr), -1);
  // The store is opened on first real use, so the null pointer and the absent directory show that
  // each call returned before that point.
  EXPECT_EQ(ctx_->store, nullptr);
  EXPECT_FALSE(exists(kDatabaseDir));
  EXPECT_THAT(vtest::logs(), IsEmpty());
}

VARNEX_BOTH_BACKENDS(KeyTest);
// A derived suite is not covered by the instantiation of its base, so the death tests need their
// own, here with SQLite as the only backend.
INSTANTIATE_TEST_SUITE_P(Sqlite, KeyDeathTest, ::testing::Values(Backend::sqlite));

}  // namespace
