// SPDX-License-Identifier: MIT
// store.conf and the service file it names, on any text: what is taken
// holds no password, names a known backend, and (for the server) gives a
// service's keywords libpq knows; the connection string made from it names
// every keyword once and hands libpq each value byte for byte, however it
// is quoted.
#include <fuzzer/FuzzedDataProvider.h>
#include <libpq-fe.h>

#include <cstring>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "store_conf.h"
#include "store_pg_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string conf_text = in.ConsumeRandomLengthString(4096);
  const std::string service_text = in.ConsumeRandomLengthString(4096);
  StoreConf conf;
  if (store_conf_parse(conf_text, &conf) == 1 && conf.backend == Backend::postgresql) {
    PQconninfoOption *given = PQconninfoParse(conf.conninfo.c_str(), nullptr);
    FUZZ_CHECK(given != nullptr);
    for (PQconninfoOption *o = given; o->keyword != nullptr; ++o)
      FUZZ_CHECK(std::strcmp(o->keyword, "password") != 0 || o->val == nullptr || !*o->val);
    PQconninfoFree(given);
  }
  const PgModule &pg = pg_module_functions();
  if (pg.parse_service(service_text, "fleet", "fuzz", &conf.service) == 1) {
    for (const auto &[key, value] : conf.service) FUZZ_CHECK(key != "service");
  } else {
    conf.service.clear();
  }
  if (conf.backend != Backend::postgresql) return 0;
  std::string conninfo;
  FUZZ_CHECK(store_conf_pg_conninfo(conf, 31, &conninfo) == 1);
  PQconninfoOption *made = PQconninfoParse(conninfo.c_str(), nullptr);
  FUZZ_CHECK(made != nullptr);
  std::map<std::string, std::string> values;
  for (PQconninfoOption *o = made; o->keyword != nullptr; ++o)
    if (o->val != nullptr) values[o->keyword] = o->val;
  PQconninfoFree(made);
  // A service's values reach libpq as they are, unless conninfo gave its own.
  PQconninfoOption *own = PQconninfoParse(conf.conninfo.c_str(), nullptr);
  for (const auto &[key, value] : conf.service) {
    bool overridden = false;
    for (PQconninfoOption *o = own; o->keyword != nullptr; ++o)
      if (key == o->keyword && o->val != nullptr) overridden = true;
    if (!overridden) FUZZ_CHECK(values.count(key) == 1 && values[key] == value);
  }
  PQconninfoFree(own);
  FUZZ_CHECK(values.count("service") == 0 && values.count("application_name") == 1);
  return 0;
}
