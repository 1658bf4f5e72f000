/*
 * Builds rows of the demo project directly through the database layer, so that a test can start
 * from a chosen state of changesets and topics. A test usually makes a topic first, hands its id
 * to the changeset and attestation rows, and then asks for the view that the API computes from
 * them. The same number n names one changeset throughout, because its id always comes from cs_id.
 */
#pragma once

// Ways to add changesets, topics and topic attestation rows to the demo
// project of the database tests.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/api/topic_view.h"
#include "server/db/access.h"
#include "server/db/migrate.h"
#include "server/db/projects.h"
#include "server/db/users.h"
#include "tests/db/project_fixture.h"

namespace trov::db::testing {

inline Uuid cs(int n) { return *Uuid::parse(cs_id(n)); }

class ProjectDbTest : public DemoProjectTest {
 protected:
  TopicRow topic(std::string name) {
    return must(run([&](sql::Conn& c) { return create_topic(c, project_, alice, name, "", true); }));
  }
  // Plain SQL writes the row, so state and version are taken as given, with no submit or land
  // behind them. The seconds of created_at are n, so changesets sort in time by number while n
  // stays below 60. An absent after or topic becomes SQL NULL.
  void add(int n, std::string state = "active", std::optional<int> after = {}, std::optional<Uuid> topic = {},
           int version = 1) {
    must_db(run([&](sql::Conn& c) -> sql::DbResult<void> {
      Hash h = TROV_TRY(put_record(c, project_, {}, {}));
      TROV_TRY(c.execute(
          "INSERT INTO changesets (id, project_id, owner_id, title, state, version, base_seq, persona_id, created_at, "
          "updated_at, namespace, content, after, topic_id) VALUES (?1, ?2, 1, ?3, ?4, ?5, 0, 1, ?6, 't', '', ?7, ?8, ?9)",
          {cs_id(n), project_, fmt::format("change {}", n), state, int64_t(version),
           fmt::format("2024-01-01T00:00:{:02d}Z", n), h,
           after ? sql::Value::text(cs_id(*after)) : sql::Value::null(),
           topic ? sql::Value::text(topic->to_string()) : sql::Value::null()}));
      return {};
    }));
  }
  // One attestation row of the topic; rows with equal values make one check.
  void attest(const Uuid& topic, int n, int version, std::string created_at, std::string kind = "ci") {
    exec(fmt::format("INSERT INTO attestations (changeset_id, version, kind, passed, note, user_id, persona_id, "
                     "created_at, topic_id, details_bytes) VALUES ('{}', {}, '{}', 1, 'green', 2, 2, '{}', '{}', 0)",
                     cs_id(n), version, kind, created_at, topic.to_string()));
  }
  api::TopicInfo info(const TopicRow& t) {
    return must(run([&](sql::Conn& c) { return api::topic_info(c, alice, access_, t); }));
  }
};

}  // namespace trov::db::testing
