// WriteScope: the unit of work of a multi-statement repository write. In
// autocommit mode a BEGIN IMMEDIATE transaction (the write lock held from the
// first read to the commit); inside a transaction the caller holds (opened
// IMMEDIATE), a SAVEPOINT, so a failure undoes only this scope's rows.
// Rolls back unless committed. Thread-safety: as the Connection.
#pragma once

#include "storage/db.hpp"

namespace tallvane::storage {

class WriteScope {
 public:
  static Result<WriteScope> begin(Connection& conn);
  WriteScope(WriteScope&& o) noexcept : conn_(o.conn_), nested_(o.nested_), done_(o.done_) {
    o.done_ = true;
  }
  WriteScope& operator=(WriteScope&&) = delete;
  ~WriteScope();

  // On failure the scope stays open and is rolled back by the destructor.
  Result<void> commit();
  Connection& conn() { return *conn_; }

 private:
  WriteScope(Connection* c, bool nested) : conn_(c), nested_(nested) {}
  Connection* conn_;
  bool nested_;
  bool done_ = false;
};

}  // namespace tallvane::storage
