// SPDX-License-Identifier: MIT
// The trust registry: which accounts trust which device tokens.
#include <gmock/gmock.h>

#include <map>

#include "fake_platform.h"
#include "mail.h"
#include "token_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using vtest::kAlice;
using vtest::kBob;
using vtest::unit_logs;

namespace {

// Most tests here issue a token, act through the library calls and then read the tables with SQL,
// so that a return value and the stored rows are checked against each other.
class TrustTest : public vtest::TokenTest {
 protected:
  // Takes the token's 43-character id, not its 86-character text; the two lengths are not
  // interchangeable.
  int untrust(uid_t uid, const std::string &id) {
    return VarnexUntrust(ctx_, uid, id.data(), id.size());
  }
  // The cast matters for high uids: they are stored as signed 32-bit numbers, so an unsigned value
  // in the WHERE clause would match no row.
  std::string trust_row(uid_t uid, const std::string &token) {
    return text("SELECT time || '|' || ip || '|' || agent FROM trust WHERE uid = " +
                std::to_string(static_cast<int>(uid)) + " AND nonce = " + vtest::nonce_sql(token));
  }
};

TEST_P(TrustTest, TrustingTwiceKeepsOneRowWithTheLatestValues) {
  std::string token = issue(kAlice);
  // Back-dated so that the later check on time proves a rewrite; two trusts within one second
  // could otherwise store the same value.
  exec("UPDATE trust SET time = 1000");
  ASSERT_EQ(trust(kAlice, token, "203.0.113.5", "Second/3"), 0);
  EXPECT_EQ(scalar("SELECT count(1) FROM trust WHERE uid = 1000"), 1);
  EXPECT_EQ(scalar("SELECT time > 1000 FROM trust"), 1);
  EXPECT_EQ(text("SELECT ip || '|' || agent FROM trust"), "203.0.113.5|Second/3");
  EXPECT_THAT(vtest::logs(), IsEmpty());
}

TEST_P(TrustTest, SecondAccountTakesTheTokenAndBothTrustIt) {
  std::string token = issue(kAlice);
  // Two different past values tell the columns apart: after bob's trust ctime must still be 1000,
  // while atime must have moved beyond 2000.
  exec("UPDATE token SET ctime = 1000, atime = 2000");
  std::string alice_row = trust_row(kAlice, token);
  ASSERT_EQ(trust(kBob, token, "198.51.100.9", "Bob/1"), 0);
  // The new atime depends on the clock, so the CASE reduces it to 1 for "moved" and the whole row
  // can be compared as one fixed text.
  EXPECT_EQ(text("SELECT uid || '|' || ctime || '|' || CASE WHEN atime > 2000 THEN 1 ELSE 0 END || "
                 "'|' || ip || '|' || agent "
                 "FROM token"),
            "1001|1000|1|198.51.100.9|Bob/1");
  EXPECT_EQ(trust_row(kAlice, token), alice_row);
  EXPECT_EQ(trusted(kAlice, token), 1);
  EXPECT_EQ(trusted(kBob, token), 1);
}

TEST_P(TrustTest, TokenWithoutARowCannotBeTrusted) {
  std::string destroyed = issue(kAlice);
  VarnexDestroyToken(ctx_, destroyed.data(), destroyed.size());
  // The text still counts as valid once its row is gone, so it is not a bad tag that stops the
  // trust below but the missing row.
  ASSERT_EQ(VarnexIsValidToken(ctx_, destroyed.data(), destroyed.size()), 1);
  vtest::clear_logs();
  EXPECT_EQ(trust(kBob, destroyed), -1);
  EXPECT_EQ(scalar("SELECT count(1) FROM trust WHERE uid = 1001"), 0);
  // 19 is SQLITE_CONSTRAINT: the database itself refuses a trust row whose token does not exist.
  EXPECT_THAT(unit_logs(), ElementsAre(MatchesRegex(step_error("19 constraint failed"))));
  EXPECT_EQ(trusted(kBob, destroyed), 0);
}

// Token ids are public: a text made of a real token's nonce and a forged tag
// is neither trusted nor accepted for trust.
TEST_P(TrustTest, ForgedTagIsNotTrusted) {
  std::string token = issue(kAlice);
  std::string forged = token;
  // Character 60 carries bits 360 to 365, which lie in byte 45 of the decoded text and so past the
  // 32-byte nonce. The choice between A and B makes sure the character really changes, whatever
  // the random token held there.
  forged[60] = forged[60] == 'A' ? 'B' : 'A';
  std::string owner = text("SELECT uid || '|' || ip || '|' || agent FROM token");
  vtest::clear_logs();
  // The genuine text is checked first, so that the refusals after it can only come from the
  // altered tag.
  EXPECT_EQ(trusted(kAlice, token), 1);
  EXPECT_EQ(trusted(kAlice, forged), 0);
  EXPECT_EQ(trust(kBob, forged), -1);
  EXPECT_EQ(scalar("SELECT count(1) FROM trust WHERE uid = 1001"), 0);
  EXPECT_EQ(text("SELECT uid || '|' || ip || '|' || agent FROM token"), owner);
  EXPECT_EQ(trusted(kBob, forged), 0);
  EXPECT_THAT(unit_logs(), IsEmpty());
}

TEST_P(TrustTest, NullClientTextsChangeNothing) {
  std::string token = issue(kAlice);
  // A trust that succeeds gives the token a new uid, atime, ip and agent, so this snapshot would
  // show a call that failed after doing only part of its work.
  std::string before = text("SELECT uid || '|' || atime || '|' || ip || '|' || agent FROM token");
  EXPECT_EQ(VarnexTrust(ctx_, kBob, token.data(), 86, nullptr, 0, "a", 1), -1);
  EXPECT_EQ(VarnexTrust(ctx_, kBob, token.data(), 86, "ip", 2, nullptr, 0), -1);
  EXPECT_EQ(text("SELECT uid || '|' || atime || '|' || ip || '|' || agent FROM token"), before);
  EXPECT_EQ(trusted(kBob, token), 0);
  // One constraint error for each call: a null ip and a null agent are refused separately.
  EXPECT_THAT(unit_logs(), ElementsAre(MatchesRegex(step_error("19 constraint failed")),
                                       MatchesRegex(step_error("19 constraint failed"))));
}

TEST_P(TrustTest, UntrustWithdrawsOneAccountsTrustOnly) {
  std::string token = issue(kAlice);
  ASSERT_EQ(trust(kBob, token), 0);
  std::string id = id_of(token);
  EXPECT_EQ(untrust(kAlice, id), 0);
  EXPECT_EQ(trusted(kAlice, token), 0);
  EXPECT_EQ(trusted(kBob, token), 1);
  EXPECT_EQ(valid(token), 1);
  // Withdrawing is idempotent: a trust that is already gone counts as success, not as an error.
  EXPECT_EQ(untrust(kAlice, id), 0);  // nothing left to withdraw
  // The device token itself is not an id.
  EXPECT_EQ(VarnexUntrust(ctx_, kBob, token.data(), token.size()), -1);
  EXPECT_EQ(trusted(kBob, token), 1);
  EXPECT_THAT(vtest::logs(), IsEmpty());
}

TEST_P(TrustTest, UntrustAllLeavesTheTokensAndOtherAccounts) {
  // Run before anything is issued: an account with no trust rows is a success too.
  EXPECT_EQ(VarnexUntrustAll(ctx_, kAlice), 0);
  std::string a = issue(kAlice), b = issue(kAlice), c = issue(kBob);
  // Token a is now trusted by both accounts, so the call below must pick rows by account and not
  // by token.
  ASSERT_EQ(trust(kBob, a), 0);
  EXPECT_EQ(VarnexUntrustAll(ctx_, kAlice), 0);
  EXPECT_EQ(trusted(kAlice, a) + trusted(kAlice, b) + trusted(kAlice, c), 0);
  EXPECT_EQ(trusted(kBob, a) + trusted(kBob, c), 2);
  EXPECT_EQ(valid(a) + valid(b) + valid(c), 3);
  EXPECT_EQ(count("token"), 3);
}

// A device is news to each account that comes to trust it, once: its issue
// (which trusts it) and the same account's trust after it are one device.
TEST_P(TrustTest, ANewDeviceIsToldToItsAccountOnce) {
  fake::state().users[kAlice] = {"alice", std::string("alice@example.org")};
  fake::state().users[kBob] = {"bob", std::nullopt};
  // Copies one notification's variables into a map for lookup by name. A variable that was not
  // sent reads as an empty text and fails its comparison, while a missing notification makes at()
  // throw.
  auto vars = [](size_t i) {
    std::map<std::string, std::string> out;
    for (const auto &[k, v] : fake::state().notifications.at(i).vars) out[k] = v;
    return out;
  };
  const std::string token = issue(kAlice, "192.0.2.7", "Agent/1.0");
  // The issue already trusted the token for alice, so this second trust must add no notification.
  ASSERT_EQ(trust(kAlice, token), 0);
  ASSERT_EQ(fake::state().notifications.size(), 1u);
  EXPECT_EQ(fake::state().notifications[0].tag, "VarnexNewDevice");
  auto told = vars(0);
  EXPECT_EQ(told["%USERNAME%"], "alice");
  EXPECT_EQ(told["%VARNEX_DEVICE_EVENT%"], "issued");
  EXPECT_EQ(told["%VARNEX_TOKEN_ID8%"], id_of(token).substr(0, 8));
  EXPECT_EQ(told["%VARNEX_RHOST%"], "192.0.2.7");
  EXPECT_EQ(told["%VARNEX_AGENT%"], "Agent/1.0");
  EXPECT_EQ(told["%VARNEX_TIME%"], local_time_text(scalar("SELECT ctime FROM token")));
  ASSERT_EQ(fake::state().mails.size(), 1u);
  EXPECT_EQ(fake::state().mails[0].to, "alice@example.org");

  ASSERT_EQ(trust(kBob, token, "198.51.100.9", "Bob/1"), 0);
  ASSERT_EQ(fake::state().notifications.size(), 2u);
  told = vars(1);
  EXPECT_EQ(told["%USERNAME%"], "bob");
  EXPECT_EQ(told["%VARNEX_DEVICE_EVENT%"], "trusted");
  EXPECT_EQ(told["%VARNEX_RHOST%"], "198.51.100.9");
  EXPECT_EQ(fake::state().mails.size(), 1u);  // bob has no address
  // Withdrawn and trusted again, it is new to that account again.
  ASSERT_EQ(untrust(kBob, id_of(token)), 0);
  ASSERT_EQ(trust(kBob, token), 0);
  EXPECT_EQ(fake::state().notifications.size(), 3u);

  ASSERT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_NOTIFY_NEW_DEVICE, 0), 0);
  // With the setting at 0, neither way to a notice may send one: the issue to alice, nor the first
  // trust by bob.
  const std::string quiet = issue(kAlice);
  ASSERT_EQ(trust(kBob, quiet), 0);
  EXPECT_EQ(fake::state().notifications.size(), 3u);
  EXPECT_EQ(count("dnotice"), 0);
  // The setting takes 0 but refuses 2, and the refusal logs nothing.
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_NOTIFY_NEW_DEVICE, 2), -1);
  EXPECT_THAT(vtest::logs(), IsEmpty());
}

TEST_P(TrustTest, UidsAreStoredAsSigned32Bits) {
  // 4294967294 - 4294967296 = -2, the value the rows must hold. The uid one higher, (uid_t)-1, is
  // no account and is refused as an argument.
  const uid_t high = 4294967294u;  // (uid_t)-2
  std::string token = issue(high);
  EXPECT_EQ(scalar("SELECT uid FROM token"), -2);
  EXPECT_EQ(scalar("SELECT uid FROM trust"), -2);
  // The lookup has to convert the uid just as the write did, or the stored -2 would never be
  // found.
  EXPECT_EQ(trusted(high, token), 1);
  EXPECT_EQ(trusted(kAlice, token), 0);
}

TEST_P(TrustTest, TextsOutsideTheAlphabetAreLogged) {
  std::string token = issue(kAlice);
  std::string bad = token;
  bad[40] = '+';  // 40 characters read: 30 bytes, no bits left over
  std::string bad_id = id_of(token);
  // Four good characters come first: 24 bits, hence the 3 bytes in the last log line.
  bad_id[4] = '/';
  EXPECT_EQ(trust(kBob, bad), -1);
  EXPECT_EQ(trusted(kAlice, bad), 0);
  EXPECT_EQ(untrust(kAlice, bad_id), -1);
  // The first number is the bytes decoded before the bad character, the second the length of the
  // text that was expected.
  EXPECT_THAT(unit_logs(), ElementsAre("codec: decode_base64 return 30, except 86",
                                       "codec: decode_base64 return 30, except 86",
                                       "codec: decode_base64 return 3, except 43"));
  EXPECT_EQ(trusted(kAlice, token), 1);
}

// Argument failures: silent, and the database is not even opened.
class TrustArguments : public vtest::UnopenedTest {};

TEST_F(TrustArguments, FailSilentlyWithoutOpeningTheDatabase) {
  const uid_t none = static_cast<uid_t>(-1);
  // The added character keeps the call with length 87 within the string; the 44 characters of id
  // do the same for length 44.
  std::string t = vtest::foreign_token() + "x";
  std::string id = t.substr(0, 44);
  for (size_t len : {85u, 87u}) {
    EXPECT_EQ(VarnexTrust(ctx_, 1, t.data(), len, "ip", 2, "ag", 2), -1);
    // This call has no separate error value: a bad argument gives the same 0 as a token that is
    // not trusted.
    EXPECT_EQ(VarnexIsTrusted(ctx_, 1, t.data(), len), 0);
  }
  for (size_t len : {42u, 44u}) EXPECT_EQ(VarnexUntrust(ctx_, 1, id.data(), len), -1);
  EXPECT_EQ(VarnexTrust(ctx_, none, t.data(), 86, "ip", 2, "ag", 2), -1);
  EXPECT_EQ(VarnexTrust(ctx_, 1, nullptr, 86, "ip", 2, "ag", 2), -1);
  EXPECT_EQ(VarnexTrust(nullptr, 1, t.data(), 86, "ip", 2, "ag", 2), -1);
  EXPECT_EQ(VarnexIsTrusted(ctx_, none, t.data(), 86), 0);
  EXPECT_EQ(VarnexIsTrusted(ctx_, 1, nullptr, 86), 0);
  EXPECT_EQ(VarnexIsTrusted(nullptr, 1, t.data(), 86), 0);
  EXPECT_EQ(VarnexUntrust(ctx_, none, id.data(), 43), -1);
  EXPECT_EQ(VarnexUntrust(ctx_, 1, nullptr, 43), -1);
  EXPECT_EQ(VarnexUntrust(nullptr, 1, id.data(), 43), -1);
  EXPECT_EQ(VarnexUntrustAll(ctx_, none), -1);
  EXPECT_EQ(VarnexUntrustAll(nullptr, 1), -1);
  // A store that is still null shows that each call gave up before opening the database.
  EXPECT_EQ(ctx_->store, nullptr);
  EXPECT_THAT(vtest::logs(), IsEmpty());
}

// Supplies the parameters the TEST_P cases need to run; TrustArguments uses TEST_F and does not
// depend on it.
VARNEX_BOTH_BACKENDS(TrustTest);

}  // namespace
