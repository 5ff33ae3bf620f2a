// The line-based splitter that cuts schema scripts into statements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/sql_split.hpp"

namespace tallvane::storage {
namespace {

// Runs split_sql_statements over a table of scripts and compares the whole list of statements, so
// text, order and count must all match. The cases pin down a splitter that judges line by line: a
// semicolon at the trimmed end of a line closes a statement, except in a trigger body, which runs
// on to its END; line. Lines holding only a comment vanish, while the other lines of a statement
// keep their blanks and end in a plain line feed.
struct SplitCase {
  const char* what;
  std::string script;
  // In script order, each piece ending in a line feed even where the script has none: "SELECT 1"
  // is expected as "SELECT 1\n". An empty list means the script held no statement.
  std::vector<std::string> statements;
};

TEST(SplitSqlStatements, CutsScriptsIntoStatements) {
  // Several cases put a further statement last to show where the cut falls. If "tobegin" opened a
  // body, "FROM t;" would not close the statement and "SELECT 2;" would be joined to it. In the
  // Unicode case the blank after "SELECT 1;" is ignored when looking for the semicolon, yet stays
  // in the expected text.
  const SplitCase cases[] = {
      {"one statement per line", "SELECT 1;\nSELECT 2;\n", {"SELECT 1;\n", "SELECT 2;\n"}},
      {"a statement over several lines",
       "CREATE TABLE t (\n    a TEXT,\n    b TEXT\n);\n",
       {"CREATE TABLE t (\n    a TEXT,\n    b TEXT\n);\n"}},
      {"comment lines are dropped, also indented ones",
       "-- header\n  -- indented\nSELECT 1;\n",
       {"SELECT 1;\n"}},
      {"a comment after code stays with it", "SELECT 1; -- why\n", {"SELECT 1; -- why\n"}},
      {"comment lines inside a statement leave it whole",
       "INSERT INTO t VALUES\n    -- first group\n    (1),\n    -- second group\n    (2);\n",
       {"INSERT INTO t VALUES\n    (1),\n    (2);\n"}},
      {"a trigger body is one statement",
       "CREATE TRIGGER x\nBEFORE INSERT ON t\nFOR EACH ROW\nBEGIN\n    SELECT 1;\n    SELECT 2;\n"
       "END;\nSELECT 3;\n",
       {"CREATE TRIGGER x\nBEFORE INSERT ON t\nFOR EACH ROW\nBEGIN\n    SELECT 1;\n    SELECT 2;\n"
        "END;\n",
        "SELECT 3;\n"}},
      {"BEGIN at the end of a line, lower-case end",
       "create trigger x before insert on t for each row begin\n  select raise(abort, 'no');\n"
       "end;\n",
       {"create trigger x before insert on t for each row begin\n  select raise(abort, 'no');\n"
        "end;\n"}},
      {"a word ending in begin does not open a body",
       "SELECT tobegin\nFROM t;\nSELECT 2;\n",
       {"SELECT tobegin\nFROM t;\n", "SELECT 2;\n"}},
      {"the last statement needs no semicolon",
       "SELECT 1;\nCREATE TABLE t (\n    a TEXT\n)\n",
       {"SELECT 1;\n", "CREATE TABLE t (\n    a TEXT\n)\n"}},
      {"nor a final line feed", "SELECT 1", {"SELECT 1\n"}},
      {"a semicolon inside quotes mid-line does not end a statement",
       "INSERT INTO t VALUES ('a;b', 'c');\n",
       {"INSERT INTO t VALUES ('a;b', 'c');\n"}},
      {"only the end of a line is looked at, quoted or not",
       "INSERT INTO t VALUES ('a;\nb');\n",
       {"INSERT INTO t VALUES ('a;\n", "b');\n"}},
      {"blank lines belong to the next statement",
       "SELECT 1;\n\n\nSELECT 2;\n",
       {"SELECT 1;\n", "\n\nSELECT 2;\n"}},
      {"blank and comment-only scripts give nothing", "\n   \n-- nothing here\n\n", {}},
      {"empty statements are kept for the caller to skip", ";\n  ;\n", {";\n", "  ;\n"}},
      {"carriage returns before line feeds are dropped",
       "SELECT 1;\r\nSELECT 2;\r\n",
       {"SELECT 1;\n", "SELECT 2;\n"}},
      {"END; outside a trigger body ends an ordinary statement",
       "SELECT 1\nEND;\nSELECT 2;\n",
       {"SELECT 1\nEND;\n", "SELECT 2;\n"}},
      {"lines are tested trimmed of Unicode white space, kept as written",
       "\u00A0-- no-break space before a comment\nSELECT 1;\u2003\nSELECT 2;\n",
       {"SELECT 1;\u2003\n", "SELECT 2;\n"}},
      {"a trigger body's END; may stand between Unicode blanks",
       "CREATE TRIGGER x BEFORE INSERT ON t BEGIN\nSELECT 1;\n\u3000END;\u00A0\nSELECT 2;\n",
       {"CREATE TRIGGER x BEFORE INSERT ON t BEGIN\nSELECT 1;\n\u3000END;\u00A0\n", "SELECT 2;\n"}},
      {"text after a body's END; starts a new statement",
       "CREATE TRIGGER x BEFORE INSERT ON t BEGIN\nSELECT 1;\nEND;\nALTER TABLE t ADD c TEXT\n",
       {"CREATE TRIGGER x BEFORE INSERT ON t BEGIN\nSELECT 1;\nEND;\n",
        "ALTER TABLE t ADD c TEXT\n"}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message; as the check below is not fatal, one run reports all
    // failing cases.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(split_sql_statements(c.script), c.statements);
  }
}

}  // namespace
}  // namespace tallvane::storage
