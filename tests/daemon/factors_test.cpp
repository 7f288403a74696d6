// SPDX-License-Identifier: MIT
// The daemon's factor store in process, under a temporary root: codes are
// computed here with liboath from the secret in the URI, as an
// authenticator app would.
#include "factors.h"

#include <gmock/gmock.h>
#include <liboath/oath.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host.h"
#include "test_support.h"

namespace {

using varnexd::Factors;
using Verdict = Factors::Verdict;

// The account file is named by the uid, so the tests that look for "/2001" under the factors
// directory depend on kAlice's value.
constexpr uid_t kAlice = 2001, kBob = 2002;
// 1800000000 / 30 is exactly 60000000, so a code made for kNow holds up to kNow + 29, and kNow +
// 30 already begins the next step.
constexpr int64_t kNow = 1'800'000'000;  // on a step boundary: now±30 s are whole steps

// The raw secret an otpauth URI carries.
std::string secret_of(const std::string &uri) {
  // The secret runs from just past the seven characters of "secret=" to the next '&'. Were it the
  // last parameter, the huge count that npos gives would make substr take the rest of the string.
  const size_t at = uri.find("secret=");
  EXPECT_NE(at, std::string::npos) << "no secret in the URI";
  const std::string b32 = uri.substr(at + 7, uri.find('&', at) - at - 7);
  char *raw = nullptr;
  size_t len = 0;
  EXPECT_EQ(oath_base32_decode(b32.c_str(), b32.size(), &raw, &len), OATH_OK);
  // The length is passed because the secret is raw bytes and may hold a zero. liboath allocated
  // the buffer, so it is freed here once copied.
  std::string out(raw, len);
  free(raw);
  return out;
}

std::string code_at(const std::string &secret, int64_t t) {
  char otp[16] = {};
  // A step of 30 s, no start offset and 6 digits match the period and digits the URI announces.
  // The six digits and the closing NUL fit well within otp.
  EXPECT_EQ(oath_totp_generate(secret.data(), secret.size(), static_cast<time_t>(t), 30, 0, 6, otp),
            OATH_OK);
  return otp;
}

// Two stores made by store() are given nothing in common but the two paths. Tests enrol through
// one and verify through another, so what enrol() saved must be found again under the temporary
// root.
class FactorsTest : public vtest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    // liboath has to be initialised before secret_of() and code_at() call into it.
    oath_init();
  }
  Factors store() const {
    return Factors(path(varnex::kFactorsDir), path(varnex::kFactorsKeyFile));
  }
  // Enrols uid; the secret, and the recovery codes into *codes.
  std::string enrol(uid_t uid, std::vector<std::string> *codes = nullptr) {
    // Enrolment is confirmed with the code of the step at kNow, so tests that call this verify
    // with codes of later steps, from kNow + 30 on. The checks are EXPECT because ASSERT returns
    // no value and cannot be used in a function that returns a string.
    std::string uri;
    Factors f = store();
    EXPECT_EQ(f.begin(uid, "alice", "lockhost", kNow, &uri), Verdict::ok);
    std::string secret = secret_of(uri);
    std::vector<std::string> got;
    EXPECT_EQ(f.confirm(uid, code_at(secret, kNow), kNow, &got), Verdict::ok);
    if (codes != nullptr) *codes = got;
    return secret;
  }
};

TEST_F(FactorsTest, EnrolmentGivesAUriAndTenRecoveryCodes) {
  Factors f = store();
  std::string uri;
  ASSERT_EQ(f.begin(kAlice, "alice", "lock host", kNow, &uri), Verdict::ok);
  // The blank in "lock host" must come out as %20 both in the label and in the issuer parameter.
  EXPECT_THAT(uri, ::testing::StartsWith("otpauth://totp/lock%20host:alice?secret="));
  EXPECT_THAT(uri, ::testing::HasSubstr("&issuer=lock%20host&algorithm=SHA1&digits=6&period=30"));
  const std::string secret = secret_of(uri);
  EXPECT_EQ(secret.size(), varnexd::kTotpSecretBytes);

  Factors::Summary sum;
  ASSERT_EQ(f.summary(kAlice, kNow, &sum), Verdict::ok);
  EXPECT_TRUE(sum.pending);
  EXPECT_FALSE(sum.totp);
  // Not enrolled until confirmed: nothing to verify against yet.
  EXPECT_EQ(f.verify(kAlice, code_at(secret, kNow), kNow), Verdict::none);

  std::vector<std::string> codes;
  // "000000" could happen to be the right code; "111111" is sent in that case, so the guess is
  // wrong on every run. The refusal must leave the enrolment pending, since the same secret is
  // confirmed next.
  EXPECT_EQ(
      f.confirm(kAlice, "000000" == code_at(secret, kNow) ? "111111" : "000000", kNow, &codes),
      Verdict::wrong);
  ASSERT_EQ(f.confirm(kAlice, code_at(secret, kNow), kNow, &codes), Verdict::ok);
  ASSERT_EQ(codes.size(), 10u);
  // MatchesRegex has to match the whole string: two groups of five with one dash, and neither 0
  // nor 1 in them.
  for (const std::string &c : codes)
    EXPECT_THAT(c, ::testing::MatchesRegex("[a-z2-9]{5}-[a-z2-9]{5}"));
  ASSERT_EQ(f.summary(kAlice, kNow, &sum), Verdict::ok);
  EXPECT_TRUE(sum.totp);
  EXPECT_FALSE(sum.pending);
  EXPECT_EQ(sum.recovery_left, 10);

  // The file holds no secret in the clear, and no recovery code.
  const std::string file = read_file(std::string(varnex::kFactorsDir) + "/2001");
  char *b32 = nullptr;
  size_t b32_len = 0;
  ASSERT_EQ(oath_base32_encode(secret.data(), secret.size(), &b32, &b32_len), OATH_OK);
  // Sixteen base32 characters stand for 80 bits of the secret, too many to match by chance, and a
  // partial copy of the secret would be found too.
  EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr(std::string(b32, b32_len).substr(0, 16))));
  free(b32);
  // The first group alone is looked for, so a code stored without its dash would also be found.
  for (const std::string &c : codes)
    EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr(c.substr(0, 5))));
  struct stat st {};
  ASSERT_EQ(stat(path(varnex::kFactorsDir).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path(varnex::kFactorsKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FactorsTest, PendingEnrolmentExpires) {
  Factors f = store();
  std::string uri;
  ASSERT_EQ(f.begin(kAlice, "alice", "h", kNow, &uri), Verdict::ok);
  // The very second the lifetime ends is already too late. The code is the right one for that
  // time, so the verdict has to come from the expiry and not from a mismatch.
  const int64_t later = kNow + varnexd::kPendingSec;
  std::vector<std::string> codes;
  EXPECT_EQ(f.confirm(kAlice, code_at(secret_of(uri), later), later, &codes), Verdict::none);
}

TEST_F(FactorsTest, CodesWithinAStepOfNowAreGoodOnceEach) {
  const std::string secret = enrol(kAlice);
  Factors f = store();
  const int64_t t = kNow + 300;
  // The cases share one store and their order matters, as each code taken rules out its own step
  // and those before it. With kNow as step 0, t is step 10: step 8 is too old, 9, 10 and 11 are
  // taken in turn, and 12 is too far ahead.
  struct Case {
    const char *what;
    int64_t code_time;
    Verdict want;
  } cases[] = {
      {"two steps behind", t - 60, Verdict::wrong},
      {"a step behind", t - 30, Verdict::ok},
      {"the same code again", t - 30, Verdict::wrong},
      {"now", t, Verdict::ok},
      {"now, replayed", t, Verdict::wrong},
      // An older step than one taken is a replay too, though still in the window.
      {"a step ahead", t + 30, Verdict::ok},
      {"two steps ahead", t + 60, Verdict::wrong},
  };
  for (const Case &c : cases)
    EXPECT_EQ(f.verify(kAlice, code_at(secret, c.code_time), t), c.want) << c.what;
  // Now is step 12 and the code is for step 13, one ahead and later than step 11, the last one
  // taken.
  EXPECT_EQ(f.verify(kAlice, code_at(secret, t + 90), t + 60), Verdict::ok)
      << "a later step after the failures above (fewer than the budget)";
}

TEST_F(FactorsTest, ARecoveryCodeIsGoodOnce) {
  std::vector<std::string> codes;
  enrol(kAlice, &codes);
  Factors f = store();
  bool by_recovery = false;
  EXPECT_EQ(f.verify(kAlice, codes[3], kNow + 60, &by_recovery), Verdict::ok);
  EXPECT_TRUE(by_recovery);
  // by_recovery still holds true from the call above, so a refused verify has to write false into
  // it.
  EXPECT_EQ(f.verify(kAlice, codes[3], kNow + 60, &by_recovery), Verdict::wrong);
  EXPECT_FALSE(by_recovery);
  // Typed in capitals, without the dash, with blanks: the same code.
  std::string typed = codes[4].substr(0, 5) + " " + codes[4].substr(6);
  // A code "abcde-fgh23" is tried as "ABCDE FGH23": substr(6) skips the dash at index 5.
  for (char &c : typed) c = static_cast<char>(toupper(c));
  EXPECT_EQ(f.verify(kAlice, typed, kNow + 60), Verdict::ok);
  Factors::Summary sum;
  ASSERT_EQ(f.summary(kAlice, kNow + 60, &sum), Verdict::ok);
  // Ten less codes[3] and codes[4]; the refused second use of codes[3] takes nothing off.
  EXPECT_EQ(sum.recovery_left, 8);
  // Bob's store does not take Alice's codes.
  enrol(kBob);
  // codes[5] is still unused, so it is refused for the account and not for being spent.
  EXPECT_EQ(f.verify(kBob, codes[5], kNow + 60), Verdict::wrong);
}

TEST_F(FactorsTest, WrongCodesLockTheFactorForAWhile) {
  std::vector<std::string> codes;
  const std::string secret = enrol(kAlice, &codes);
  Factors f = store();
  int64_t t = kNow + 30;
  for (int i = 0; i < varnexd::kCodeAttempts - 1; ++i)
    ASSERT_EQ(f.verify(kAlice, "12345", t), Verdict::wrong) << i;
  // Failures leave the window: the budget is per window.
  t += varnexd::kCodeWindowSec;
  // If the failures of the first loop still counted, the first try here would use up the budget
  // and the next would come back locked.
  for (int i = 0; i < varnexd::kCodeAttempts - 1; ++i)
    ASSERT_EQ(f.verify(kAlice, "bogus-code", t), Verdict::wrong) << i;
  Factors::Summary sum;
  ASSERT_EQ(f.summary(kAlice, t, &sum), Verdict::ok);
  EXPECT_EQ(sum.failures, static_cast<uint32_t>(varnexd::kCodeAttempts - 1));
  // The failure that uses up the budget is itself still answered wrong; the lock shows from the
  // next call on.
  EXPECT_EQ(f.verify(kAlice, "bogus-code", t), Verdict::wrong);
  // Locked: not even a right code or a recovery code is looked at.
  EXPECT_EQ(f.verify(kAlice, code_at(secret, t + 30), t + 30), Verdict::locked);
  EXPECT_EQ(f.verify(kAlice, codes[0], t + 30), Verdict::locked);
  ASSERT_EQ(f.summary(kAlice, t + 30, &sum), Verdict::ok);
  // The lock runs from the last wrong code at t. The attempts refused at t + 30 do not extend it.
  EXPECT_EQ(sum.locked_until, t + varnexd::kCodeLockSec);
  // Another account is not affected.
  const std::string bobs = enrol(kBob);
  EXPECT_EQ(f.verify(kBob, code_at(bobs, t + 30), t + 30), Verdict::ok);
  // After the lock, codes are taken again.
  const int64_t after = t + varnexd::kCodeLockSec;
  // The lock is over in the very second it names.
  EXPECT_EQ(f.verify(kAlice, code_at(secret, after), after), Verdict::ok);
}

TEST_F(FactorsTest, RemovalForgetsTheSecretAndItsCodes) {
  std::vector<std::string> codes;
  const std::string secret = enrol(kAlice, &codes);
  Factors f = store();
  bool removed = false;
  ASSERT_EQ(f.remove(kAlice, "totp", &removed), Verdict::ok);
  EXPECT_TRUE(removed);
  // Nothing else is enrolled for Alice, so the whole account file goes.
  EXPECT_FALSE(exists(std::string(varnex::kFactorsDir) + "/2001"));
  EXPECT_EQ(f.verify(kAlice, code_at(secret, kNow + 30), kNow + 30), Verdict::none);
  EXPECT_EQ(f.verify(kAlice, codes[0], kNow + 30), Verdict::none);
  // Removing what is not there is no error. The flag alone tells the two calls apart, and it must
  // be written, as it still holds true.
  ASSERT_EQ(f.remove(kAlice, "totp", &removed), Verdict::ok);
  EXPECT_FALSE(removed);
  EXPECT_EQ(f.remove(kAlice, "sms", &removed), Verdict::none);
}

// Files someone else could read or change are refused, not used.
TEST_F(FactorsTest, StateOthersCouldTouchIsRefused) {
  const std::string secret = enrol(kAlice);
  const std::string file = path(std::string(varnex::kFactorsDir) + "/2001");
  // Each case loosens one mode and puts it back before the next, so a refusal can only come from
  // the path it names.
  struct Case {
    const char *what;
    std::string path;
    mode_t bad, good;
  } cases[] = {
      {"a readable account file", file, 0640, 0600},
      {"a readable key", path(varnex::kFactorsKeyFile), 0604, 0600},
      {"an open directory", path(varnex::kFactorsDir), 0755, 0700},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(chmod(c.path.c_str(), c.bad), 0);
    Factors::Summary sum;
    EXPECT_EQ(store().summary(kAlice, kNow, &sum), Verdict::failed) << c.what;
    EXPECT_EQ(store().verify(kAlice, code_at(secret, kNow + 30), kNow + 30), Verdict::failed)
        << c.what;
    ASSERT_EQ(chmod(c.path.c_str(), c.good), 0);
  }
  // Giving a file to another uid needs root, so the test has to run as root. The owner put back is
  // uid 0, not the account's own uid.
  ASSERT_EQ(chown(file.c_str(), kBob, 0), 0);
  Factors::Summary sum;
  EXPECT_EQ(store().summary(kAlice, kNow, &sum), Verdict::failed) << "another owner's file";
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  // A damaged file is refused rather than read as "nothing enrolled".
  write_file(std::string(varnex::kFactorsDir) + "/2001", "totp zz\nwhat\n", 0600);
  // The code is right for its time, so the verdict rests on the file alone.
  EXPECT_EQ(store().verify(kAlice, code_at(secret, kNow + 30), kNow + 30), Verdict::failed);
}

}  // namespace
