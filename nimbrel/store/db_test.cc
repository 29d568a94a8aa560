#include "nimbrel/store/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <unistd.h>

namespace nimbrel {
namespace {

// Every way of binding bytes: an empty view is empty text or an empty blob,
// never NULL, and the row keeps what was bound even when the caller's
// buffer changes after the step (the in-place binds do not copy).
TEST(DatabaseTest, BindsStoreTheBytesWithTheirType) {
  using Bind = Statement& (Statement::*)(int, std::string_view);
  struct Case {
    const char* name;
    Bind bind;
    std::string_view type;
  };
  const Case cases[] = {
      {"bind", &Statement::bind, "text"},
      {"bind_ref", &Statement::bind_ref, "text"},
      {"bind_blob", &Statement::bind_blob, "blob"},
      {"bind_blob_ref", &Statement::bind_blob_ref, "blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Database db("");
    db.exec("CREATE TABLE t (n INTEGER, v)");
    db.transaction([&](Database& tx) {
      std::string bytes = "kept\x01" "bytes";
      (tx.prepare("INSERT INTO t VALUES (1, ?)").*c.bind)(1, bytes).run();
      bytes.assign(bytes.size(), 'x');
      (tx.prepare("INSERT INTO t VALUES (2, ?)").*c.bind)(1, std::string_view{}).run();
      Statement st = tx.prepare("SELECT typeof(v), length(CAST(v AS BLOB)), v FROM t ORDER BY n");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.text(0), c.type);
      EXPECT_EQ(st.blob(2), "kept\x01" "bytes");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.text(0), c.type);
      EXPECT_EQ(st.integer(1), 0);
    });
  }
}

TEST(DatabaseTest, HalfSteppedQueryDoesNotBlockDrop) {
  Database db("");
  db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);");
  db.transaction([](Database& tx) {
    Statement st = tx.prepare("SELECT v FROM t");
    ASSERT_TRUE(st.step());  // left mid-way on purpose
  });
  EXPECT_NO_THROW(db.transaction([](Database& tx) { tx.exec("DROP TABLE t"); }));
}

TEST(DatabaseTest, ThrowingTransactionLeavesNothingBehind) {
  Database db("");
  db.exec("CREATE TABLE t (v INTEGER)");
  EXPECT_THROW(db.transaction([](Database& tx) {
    tx.prepare("INSERT INTO t VALUES (1)").run();
    tx.transaction([](Database& inner) { inner.prepare("INSERT INTO t VALUES (2)").run(); });
    throw std::runtime_error("abort");
  }),
               std::runtime_error);
  int64_t rows = db.transaction([](Database& tx) {
    Statement st = tx.prepare("SELECT count(*) FROM t");
    st.step();
    return st.integer(0);
  });
  EXPECT_EQ(rows, 0);
}

TEST(DatabaseTest, DirectoryKeepsCommittedRowsAcrossReopen) {
  auto dir = std::filesystem::temp_directory_path() /
             ("nimbrel-db-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    Database db(dir.string());
    db.exec("CREATE TABLE t (v TEXT)");
    db.transaction([](Database& tx) { tx.prepare("INSERT INTO t VALUES ('kept')").run(); });
  }
  {
    Database db(dir.string());
    std::string v = db.transaction([](Database& tx) {
      Statement st = tx.prepare("SELECT v FROM t");
      EXPECT_TRUE(st.step());
      return st.text(0);
    });
    EXPECT_EQ(v, "kept");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel
