/*
 * Keeps the expected rows in an SQLite table in memory, one record a cell, and lets SQL work out
 * what a read with a family and filter should return. TableModel creates the table, prepares its
 * statements once and reuses them: each use binds the parameters, then steps to the end, which
 * resets the statement for the next. Rows go in through Set and come out through Row and Read as
 * plain TableRow values. Difference compares two such rows, and Counter and CounterValue convert
 * between a number and its stored bytes.
 */
#include "tests/integration/tables/table_model.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace vekt::soak {
namespace {

// Runs a statement that returns no rows.
void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied first, because SQLite allocated the message and it is freed before the throw.
    const std::string text = message != nullptr ? message : "unknown";
    sqlite3_free(message);
    throw std::runtime_error(std::string("sqlite: ") + sql + ": " + text);
  }
}

// A prepared statement, reset for its next use whenever a use ends.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // A failed prepare leaves the statement null, so nothing is left to finalize although the
    // destructor will not run.
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) Throw(sql);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Bytes are bound as blobs, so that SQLite compares them byte by byte.
  Statement& Bind(int index, const std::string& bytes) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary may be bound. An empty string
    // still has a non-null data(), so it binds as an empty blob and not as NULL, which the table's
    // columns refuse.
    Check(sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Bind(int index, int64_t value) {
    Check(sqlite3_bind_int64(statement_, index, value));
    return *this;
  }
  Statement& BindNull(int index) {
    Check(sqlite3_bind_null(statement_, index));
    return *this;
  }
  // Steps to the next row; false, with the statement reset, after the last.
  bool Next() {
    const int result = sqlite3_step(statement_);
    // The statement is still in use here, and SQLite refuses new bindings until it is reset, so
    // callers must go on until false.
    if (result == SQLITE_ROW) return true;
    // Done on failure too, before the throw. Clearing the bindings makes a forgotten Bind read as
    // NULL rather than as the last use's value.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    if (result != SQLITE_DONE) Throw("step");
    return false;
  }
  void Run() {
    while (Next()) {
    }
  }
  std::string Bytes(int column) {
    // Result columns count from 0, while bound parameters count from 1. SQLite returns null for an
    // empty blob, and its pointer lasts only until the next step, hence the copy.
    const void* bytes = sqlite3_column_blob(statement_, column);
    return bytes == nullptr
               ? std::string()
               : std::string(static_cast<const char*>(bytes),
                             static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }
  int64_t Integer(int column) { return sqlite3_column_int64(statement_, column); }

 private:
  void Check(int result) {
    if (result != SQLITE_OK) Throw("bind");
  }
  [[noreturn]] void Throw(const std::string& what) {
    throw std::runtime_error("sqlite: " + what + ": " + sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// The cells of a row into `row`, from a statement whose columns are family, column, time, value.
void AddCells(Statement& statement, TableRow& row) {
  while (statement.Next()) {
    const std::string family = statement.Bytes(0);
    if (family == "f") {
      row.f[statement.Bytes(1)][statement.Integer(2)] = statement.Bytes(3);
    } else {
      // The time is dropped, as Set stores one record for each column of "g".
      row.g[statement.Bytes(1)] = statement.Bytes(3);
    }
  }
}

std::string Printable(const std::string& bytes) {
  std::string text;
  // Shows at most the first 24 bytes; a longer value also gets its full length, so that two with
  // the same start may still be told apart.
  for (const char c : bytes.substr(0, 24)) {
    if (c >= ' ' && c <= '~') {
      text += c;
    } else {
      // A backslash, an x, two digits and the closing zero.
      char hex[5];
      // Without the cast a negative char would widen, so that byte 80 would become ffffff80 and be
      // cut off.
      snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned char>(c));
      text += hex;
    }
  }
  return bytes.size() > 24 ? text + "... (" + std::to_string(bytes.size()) + " bytes)" : text;
}

}  // namespace

std::string TableRead::FilterText() const {
  switch (filter) {
    case TableFilter::kPrefix:
      // The argument goes in unescaped, so it must not contain a quote. For the prefix "w0/r0"
      // this gives PrefixFilter('w0/r0').
      return "PrefixFilter('" + argument + "')";
    case TableFilter::kColumnPrefix:
      return "ColumnPrefixFilter('" + argument + "')";
    case TableFilter::kQualifier:
      return "QualifierFilter(=, 'binary:" + argument + "')";
    default:
      // Callers take the empty text as a sign to set no filter.
      return {};
  }
}

std::string TableRead::ToString() const {
  std::string text = family.empty() ? "both families" : "family " + family;
  if (filter != TableFilter::kNone) text += " through " + FilterText();
  return text;
}

// A cell of "g" has only its newest value, kept at time 0.
struct TableModel::Statements {
  // In `read`, a filter clause lets every cell pass unless ?3 is its own number, so one statement
  // serves all reads. With ?3 = 2 and ?4 = "c", the column "c0" passes, since its first byte
  // equals the argument, and "n" does not. On blobs, length and substr count bytes.
  explicit Statements(sqlite3* db)
      : row(db, "SELECT family, qualifier, time, value FROM cells WHERE key = ?1"),
        erase(db, "DELETE FROM cells WHERE key = ?1"),
        insert(db, "INSERT INTO cells VALUES (?1, ?2, ?3, ?4, ?5)"),
        // ?2: the family or null for both; ?3: 0 for no filter, 1 a key prefix, 2 a column prefix,
        // 3 a column; ?4: the filter's argument.
        read(db,
             "SELECT family, qualifier, time, value FROM cells WHERE key = ?1"
             " AND (?2 IS NULL OR family = ?2)"
             " AND (?3 != 1 OR substr(key, 1, length(?4)) = ?4)"
             " AND (?3 != 2 OR substr(qualifier, 1, length(?4)) = ?4)"
             " AND (?3 != 3 OR qualifier = ?4)"),
        keys(db, "SELECT DISTINCT key FROM cells ORDER BY key") {}

  Statement row, erase, insert, read, keys;
};

TableModel::TableModel() {
  if (sqlite3_open(":memory:", &db_) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and the destructor does not run
    // after a throw from here.
    sqlite3_close(db_);
    throw std::runtime_error("sqlite: no database in memory");
  }
  // The primary key allows one value for each version of a column.
  Exec(db_,
       "CREATE TABLE cells (key BLOB NOT NULL, family BLOB NOT NULL, qualifier BLOB NOT NULL,"
       " time INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY (key, family, qualifier, time))");
  // Only now, as preparing a statement fails while its table does not exist.
  statements_ = std::make_unique<Statements>(db_);
}

TableModel::~TableModel() {
  // The statements must be finalized first, since sqlite3_close refuses to close a database that
  // still has some; left to itself, the member would be destroyed only after this body.
  statements_.reset();
  sqlite3_close(db_);
}

TableRow TableModel::Row(const std::string& key) {
  TableRow row;
  AddCells(statements_->row.Bind(1, key), row);
  return row;
}

void TableModel::Set(const std::string& key, const TableRow& row) {
  // One transaction for the erase and all the inserts, rather than one for each statement.
  Exec(db_, "BEGIN");
  // The old cells all go first, so the new row replaces the old one instead of merging with it. An
  // empty row thus removes the key from Keys.
  statements_->erase.Bind(1, key).Run();
  for (const auto& [column, versions] : row.f) {
    for (const auto& [time, value] : versions) {
      statements_->insert.Bind(1, key).Bind(2, std::string("f")).Bind(3, column).Bind(4, time);
      // The four bindings above hold until this Run, which clears them, so every insert binds all
      // five anew.
      statements_->insert.Bind(5, value).Run();
    }
  }
  for (const auto& [column, value] : row.g) {
    statements_->insert.Bind(1, key).Bind(2, std::string("g")).Bind(3, column);
    statements_->insert.Bind(4, int64_t{0}).Bind(5, value).Run();
  }
  Exec(db_, "COMMIT");
}

TableRow TableModel::Read(const std::string& key, const TableRead& read) {
  Statement& statement = statements_->read;
  statement.Bind(1, key);
  if (read.family.empty()) {
    // NULL turns the family test off; an empty blob would match neither family.
    statement.BindNull(2);
  } else {
    statement.Bind(2, read.family);
  }
  // These numbers must agree with those tested against ?3 in the `read` statement.
  const int64_t filter = read.filter == TableFilter::kPrefix         ? 1
                         : read.filter == TableFilter::kColumnPrefix ? 2
                         : read.filter == TableFilter::kQualifier    ? 3
                                                                     : 0;
  statement.Bind(3, filter).Bind(4, read.argument);
  TableRow row;
  AddCells(statement, row);
  return row;
}

std::vector<std::string> TableModel::Keys() {
  // Blobs sort byte by byte, which the two-digit row numbers make the numeric order too: "w0/r02"
  // comes before "w0/r10".
  std::vector<std::string> keys;
  while (statements_->keys.Next()) keys.push_back(statements_->keys.Bytes(0));
  return keys;
}

std::string Counter(int64_t value) {
  std::string bytes(8, '\0');
  // Lowest byte first: 258 gives 02 01 and six zeros, and -1 gives eight bytes of ff.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i));
  return bytes;
}

int64_t CounterValue(const std::string& bytes) {
  uint64_t value = 0;
  // Missing bytes count as zero and any past the eighth are ignored, so "" gives 0 and the bytes
  // 02 01 give 258.
  for (size_t i = 0; i < 8 && i < bytes.size(); ++i) {
    // Through unsigned char, or a negative char would also set the higher bits; widened before the
    // shift, which can reach 56.
    value |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return static_cast<int64_t>(value);
}

std::string Difference(const TableRow& expected, const TableRow& actual) {
  for (const auto& [column, versions] : expected.f) {
    const auto found = actual.f.find(column);
    if (found == actual.f.end()) return "f:" + column + " is missing";
    for (const auto& [time, value] : versions) {
      const auto version = found->second.find(time);
      if (version == found->second.end()) {
        return "f:" + column + " lacks its version at " + std::to_string(time);
      }
      if (version->second != value) {
        return "f:" + column + " at " + std::to_string(time) + " holds " +
               Printable(version->second) + " in place of " + Printable(value);
      }
    }
    // The loop above looked only for expected versions, so this one finds those that `actual` has
    // beyond them.
    for (const auto& [time, value] : found->second) {
      if (!versions.contains(time)) {
        return "f:" + column + " has a version at " + std::to_string(time) + " that is not there";
      }
    }
  }
  // The same check the other way round for whole columns, which the walk over `expected` cannot
  // notice.
  for (const auto& [column, versions] : actual.f) {
    if (!expected.f.contains(column)) return "f:" + column + " is there but should not be";
  }
  for (const auto& [column, value] : expected.g) {
    const auto found = actual.g.find(column);
    if (found == actual.g.end()) return "g:" + column + " is missing";
    if (found->second != value) {
      return "g:" + column + " holds " + Printable(found->second) + " in place of " +
             Printable(value);
    }
  }
  for (const auto& [column, value] : actual.g) {
    if (!expected.g.contains(column)) return "g:" + column + " is there but should not be";
  }
  // Reached only when each side holds everything that the other does, with equal values.
  return {};
}

}  // namespace vekt::soak
