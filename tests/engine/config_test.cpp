// SPDX-License-Identifier: MIT
// The seven settings: ranges, defaults, where each one is stored.
#include "config.h"

#include <gmock/gmock.h>

#include <array>

#include "lib_fixture.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

namespace {

using Values = std::array<uint32_t, VARNEX_CONFIG_COUNT>;

const auto &settings_file() { return fake::state().files["/etc/peltoinfo.conf"]; }

class Config : public vtest::BackendTest {
 protected:
  long long rows() { return scalar("SELECT count(1) FROM config"); }
  uint32_t get(uint32_t key) {
    uint32_t v = 0xdeadbeef;
    EXPECT_EQ(VarnexConfigGet(ctx_, static_cast<VarnexConfigKey>(key), &v), 0) << key;
    return v;
  }
  Values get_all() {
    Values v{};
    EXPECT_EQ(VarnexConfigGetAll(ctx_, v.data()), 0);
    return v;
  }
};

TEST_P(Config, Ranges) {
  struct Case {
    uint32_t key, value;
    int ok;
  };
  const Case cases[] = {
      {0, 0, 1},        {0, 1, 1},      {0, 2, 0},       {1, 0, 0},       {1, 1, 1},
      {1, 999, 1},      {1, 1000, 0},   {2, 999, 1},     {2, 1000, 0},    {4, 0, 0},
      {4, 999, 1},      {5, 1000, 0},   {3, 0, 0},       {3, 1, 1},       {3, 999999, 1},
      {3, 1000000, 0},  {6, 0, 0},      {6, 999999, 1},  {6, 1000000, 0}, {7, 0, 0},
      {7, 50, 1},       {7, 100000, 0}, {8, 0, 0},       {8, 99999, 1},   {9, 0, 0},
      {9, 999999, 1},   {10, 0, 1},     {10, 100000, 0}, {11, 0, 0},      {12, 0, 0},
      {13, 1000000, 0}, {14, 7, 0},     {14, 8, 1},      {14, 32, 1},     {14, 33, 0},
      {15, 15, 0},      {15, 16, 1},    {15, 128, 1},    {15, 129, 0},    {16, 0, 1},
      {16, 1, 1},       {16, 2, 0},     {17, 0, 0},      {17, 1, 1},      {17, 3650, 1},
      {17, 3651, 0},    {18, 0, 0},     {18, 1, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(config_check(c.key, c.value), c.ok) << c.key << "=" << c.value;
  for (uint32_t key = 0; key <= 18; ++key) EXPECT_EQ(config_check(key, 0xffffffffu), 0) << key;
}

TEST_P(Config, RefusedValuesWriteNothingAndLogNothing) {
  const std::pair<uint32_t, uint32_t> refused[] = {
      {0, 2},           {1, 0},   {2, 1000}, {3, 1000000}, {6, 0},
      {4, 0xffffffffu}, {14, 33}, {16, 2},   {17, 0},      {18, 1}};
  for (auto [key, value] : refused)
    EXPECT_EQ(VarnexConfigSet(ctx_, static_cast<VarnexConfigKey>(key), value), -1) << key;
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(settings_file().at("varnex"), "yes");
  EXPECT_TRUE(vtest::logs().empty());
  uint32_t v = 0;
  for (auto [key, value] : refused)
    if (key >= VARNEX_CONFIG_KEYS) {
      EXPECT_EQ(VarnexConfigGet(ctx_, static_cast<VarnexConfigKey>(key), &v), -1);
    }
}

TEST_P(Config, DefaultsOnAnEmptyTable) {
  EXPECT_THAT(get_all(), ElementsAre(1, 5, 1, 30, 10, 1, 30));
  for (uint32_t key = 1; key <= 6; ++key) EXPECT_EQ(get(key), config_default(key)) << key;
  fake::set_switch(false);
  EXPECT_EQ(get_all()[0], 0u);
  EXPECT_EQ(get(0), 0u);
}

TEST_P(Config, AValueIsStoredAndItsDefaultDeletesTheRow) {
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 5), 0);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 7), 0);
  EXPECT_EQ(scalar("SELECT value FROM config WHERE key = 1"), 7);
  EXPECT_EQ(get(1), 7u);
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_TRUSTED_LOCK_MIN, 999999), 0);
  EXPECT_THAT(get_all(), ElementsAre(1, 7, 1, 30, 10, 1, 999999));
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 5), 0);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(scalar("SELECT count(1) FROM config WHERE key = 1"), 0);
  EXPECT_EQ(get(1), 5u);
  EXPECT_TRUE(vtest::logs().empty());
}

TEST_P(Config, RowsOfAnotherPartyAreReadAsTheyStand) {
  // Nothing is cached: each read goes to the table.
  exec("INSERT INTO config VALUES (2, -1), (3, 0), (4, 4294967298), (9, 77), (0, 0)");
  EXPECT_EQ(get(2), 0xffffffffu);
  EXPECT_EQ(get(3), 0u);
  EXPECT_EQ(get(4), 2u);  // the low 32 bits
  EXPECT_THAT(get_all(), ElementsAre(1, 5, 0xffffffffu, 0, 2, 1, 30));
  exec("INSERT INTO config VALUES (4294967297, 123), (-1, 9)");  // no keys at all
  EXPECT_THAT(get_all(), ElementsAre(1, 5, 0xffffffffu, 0, 2, 1, 30));
}

TEST_P(Config, SwitchIsWrittenUnderTheExclusiveLock) {
  fake::state().lock_codes.clear();
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_ENABLE, 0), 0);
  EXPECT_EQ(settings_file().count("varnex"), 0u);
  EXPECT_EQ(get(0), 0u);
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_ENABLE, 1), 0);
  EXPECT_EQ(settings_file().at("varnex"), "yes");
  EXPECT_EQ(fake::state().lock_codes, (std::vector<int>{0x806, 0x805, 0x806}));
  EXPECT_EQ(fake::state().locks_held, 0);
  EXPECT_EQ(rows(), 0);
}

TEST_P(Config, SwitchWriteFailures) {
  fake::state().set_fails = true;
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_ENABLE, 0), -1);
  EXPECT_EQ(fake::state().locks_held, 0);
  EXPECT_TRUE(vtest::logs().empty());  // a refused write is not logged

  fake::state().set_fails = false;
  fake::state().lock_fails = true;
  fake::state().lock_error = 0x0502;
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_ENABLE, 0), -1);
  EXPECT_EQ(settings_file().at("varnex"), "yes");
  EXPECT_EQ(fake::state().locks_held, 0);
  EXPECT_THAT(vtest::log_texts(),
              ElementsAre(MatchesRegex(
                  "config:[0-9]+: PLIBCFileLock\\(\\) failed, peltoerr=\\[0x0502\\]")));
}

TEST_P(Config, SetAllValidatesEverythingBeforeWriting) {
  fake::state().lock_codes.clear();
  const Values bad = {0, 7, 2, 60, 20, 3, 0};  // key 6 out of range
  EXPECT_EQ(VarnexConfigSetAll(ctx_, bad.data()), -1);
  EXPECT_EQ(settings_file().at("varnex"), "yes");
  EXPECT_TRUE(fake::state().lock_codes.empty());
  EXPECT_EQ(rows(), 0);

  const Values good = {0, 7, 1, 60, 10, 3, 30};
  EXPECT_EQ(VarnexConfigSetAll(ctx_, good.data()), 0);
  EXPECT_EQ(settings_file().count("varnex"), 0u);
  EXPECT_EQ(rows(), 3);  // the defaults leave no row
  EXPECT_THAT(get_all(), ElementsAreArray(good));
  EXPECT_EQ(VarnexConfigSetAll(ctx_, nullptr), -1);
  EXPECT_EQ(VarnexConfigGetAll(ctx_, nullptr), -1);
  EXPECT_EQ(VarnexConfigGet(ctx_, VARNEX_CONFIG_ENABLE, nullptr), -1);
  EXPECT_EQ(VarnexConfigGet(nullptr, VARNEX_CONFIG_ENABLE, nullptr), -1);
  EXPECT_EQ(VarnexConfigSet(nullptr, VARNEX_CONFIG_ENABLE, 1), -1);
  EXPECT_EQ(VarnexConfigSetAll(nullptr, good.data()), -1);
}

TEST_P(Config, SetAllStopsAtTheFirstFailedWrite) {
  // Settings 1 and 2 are written, the write of 3 fails.
  fault_store::arm("stmt_config_set", SQLITE_CONSTRAINT, 2);
  const Values values = {1, 6, 2, 60, 11, 3, 40};
  EXPECT_EQ(VarnexConfigSetAll(ctx_, values.data()), -1);
  fault_store::disarm();
  EXPECT_THAT(get_all(), ElementsAre(1, 6, 2, 30, 10, 1, 30));
  EXPECT_THAT(vtest::log_texts(), ElementsAre(MatchesRegex(step_error("19 constraint failed"))));
  EXPECT_EQ(get(1), 6u);  // the statements were reset and still work
}

TEST_P(Config, ReadsThatFailAreFailuresNotValues) {
  exec("INSERT INTO config VALUES (1, 7), (4, 9)");
  Values all{};
  all.fill(0xdeadbeef);
  uint32_t v = 0xdeadbeef;
  // The settings file's lock cannot be taken: the switch has no value.
  fake::state().lock_fails = true;
  EXPECT_EQ(VarnexConfigGet(ctx_, VARNEX_CONFIG_ENABLE, &v), -1);
  EXPECT_EQ(VarnexConfigGetAll(ctx_, all.data()), -1);
  fake::state().lock_fails = false;
  // A row step fails at the first row or after one was read.
  for (int after : {0, 1}) {
    fault_store::arm("stmt_config_get_all", SQLITE_IOERR, after);
    EXPECT_EQ(VarnexConfigGetAll(ctx_, all.data()), -1) << after;
    EXPECT_EQ(fault_store::failed_steps(), 1);
  }
  fault_store::disarm();
  EXPECT_EQ(v, 0xdeadbeefu);
  EXPECT_THAT(all, ::testing::Each(0xdeadbeefu));
  EXPECT_THAT(get_all(), ElementsAre(1u, 7u, 1u, 30u, 9u, 1u, 30u));
}

TEST_P(Config, MissingTableFailsEachOperationWithItsMessage) {
  exec_for_prepare(ctx_, "DROP TABLE config");
  uint32_t v = 0xdeadbeef;
  Values all{};
  all.fill(0xdeadbeef);
  EXPECT_EQ(VarnexConfigGet(ctx_, VARNEX_CONFIG_TRUSTED_ATTEMPTS, &v), -1);
  EXPECT_EQ(v, 0xdeadbeefu);
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_TRUSTED_ATTEMPTS, 3), -1);
  EXPECT_EQ(VarnexConfigGetAll(ctx_, all.data()), -1);
  EXPECT_THAT(all, ::testing::Each(0xdeadbeefu));
  EXPECT_EQ(VarnexConfigGet(ctx_, VARNEX_CONFIG_ENABLE, &v), 0);  // key 0 is not in the table
  EXPECT_EQ(v, 1u);
  const std::string get_all = "config:[0-9]+: stmt_init\\(stmt_config_get_all\\) error";
  // On the server a reader and a writer are the schema's functions, which
  // meet the missing table when they run.
  if (on_postgresql()) {
    EXPECT_THAT(vtest::log_texts(),
                ElementsAre(MatchesRegex("store_pg:[0-9]+: PQexecPrepared\\(.*config_value.*"),
                            MatchesRegex("store_pg:[0-9]+: PQexecPrepared\\(.*config_put.*"),
                            MatchesRegex(prepare_error()), MatchesRegex(get_all)));
    return;
  }
  EXPECT_THAT(vtest::log_texts(),
              ElementsAre(MatchesRegex(prepare_error()),
                          MatchesRegex("config:[0-9]+: stmt_init\\(stmt_config_get\\) error"),
                          MatchesRegex(prepare_error()),
                          MatchesRegex("config:[0-9]+: stmt_init\\(stmt_config_set\\) error"),
                          MatchesRegex(prepare_error()), MatchesRegex(get_all)));
}

// A context whose database is not open: the switch is off at creation.
class ConfigWithoutDatabase : public vtest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    fake::reset();
    ASSERT_EQ(VarnexInitialize(&ctx_), 0);
    ASSERT_EQ(ctx_->store, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(VarnexFinalize(ctx_), 0);
    TempRoot::TearDown();
  }
  VarnexContext *ctx_ = nullptr;
};

TEST_F(ConfigWithoutDatabase, SwitchNeedsNoDatabase) {
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_ENABLE, 1), 0);
  EXPECT_EQ(settings_file().at("varnex"), "yes");
  uint32_t v = 0;
  EXPECT_EQ(VarnexConfigGet(ctx_, VARNEX_CONFIG_ENABLE, &v), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(ctx_->store, nullptr);
  EXPECT_FALSE(exists("/var/lib/peltovarnex"));
}

TEST_F(ConfigWithoutDatabase, SwitchReadsWhileTheDatabaseCannotOpen) {
  write_file("/var/lib/peltovarnex", "not a directory");
  fake::set_switch(true);
  uint32_t v = 7;
  EXPECT_EQ(VarnexConfigGet(ctx_, VARNEX_CONFIG_ENABLE, &v), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_TRUE(vtest::logs().empty());
  v = 7;
  EXPECT_EQ(VarnexConfigGet(ctx_, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, &v), -1);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 6), -1);
  // SetAll opens the database even though key 0 alone would not need it,
  // and writes nothing when it cannot.
  const Values values = {0, 5, 1, 30, 10, 1, 30};
  EXPECT_EQ(VarnexConfigSetAll(ctx_, values.data()), -1);
  EXPECT_EQ(settings_file().at("varnex"), "yes");
}

VARNEX_BOTH_BACKENDS(Config);

}  // namespace
