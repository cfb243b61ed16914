#pragma once

// What the two engines behind sql.h share: the pool with its transaction loop,
// and the cache of prepared statements. Only the engines include this.

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/sql.h"

namespace inkrelay::hub {

// Prepared statements kept per connection. The hub uses a few dozen; the bound
// only stops statements built on the fly from growing the cache without end.
inline constexpr size_t kStatementCacheCapacity = 128;

// The prepared statements of one connection keyed by text, the least recently
// used dropped beyond the capacity. Not thread-safe (one per connection).
template <typename Handle>
class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}

  // The handle kept for key, now the most recently used; nullptr when absent.
  Handle* Find(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->handle;
  }

  // Keeps a handle for a key Find did not have; returns the one it dropped to
  // stay within the capacity, for the caller to release.
  std::optional<Handle> Insert(std::string key, Handle handle) {
    order_.push_front(Entry{std::move(key), std::move(handle)});
    index_.emplace(order_.front().key, order_.begin());
    if (order_.size() <= capacity_) return std::nullopt;
    Entry& last = order_.back();
    std::optional<Handle> dropped(std::move(last.handle));
    index_.erase(last.key);
    order_.pop_back();
    return dropped;
  }

  // Forgets every handle (their statements are gone with the connection).
  void Clear() {
    index_.clear();
    order_.clear();
  }

 private:
  struct Entry {
    std::string key;
    Handle handle;
  };
  size_t capacity_;
  std::list<Entry> order_;  // most recently used first; nodes never move
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator>
      index_;  // views of keys in order_
};

// An engine's connection as the pool drives it.
class EngineConnection : public SqlConnection {
 public:
  // Opens a transaction.
  virtual base::Error Begin() = 0;
  // Commits the open transaction; on failure the caller rolls back.
  virtual base::Error Commit() = 0;
  // Ends the open transaction, if there is one, discarding its changes. Cheap
  // when none is open. A failure is not reported: the engine ends the
  // transaction with the connection.
  virtual void Rollback() = 0;
};

// The pool of one database's connections, and With and Transaction over it.
class PooledDatabase final : public SqlDatabase {
 public:
  PooledDatabase(std::string engine, std::vector<std::unique_ptr<EngineConnection>> connections);

  base::Error With(const std::function<base::Error(SqlConnection&)>& fn) override;
  base::Error Transaction(const std::function<base::Error(SqlConnection&)>& fn) override;
  std::string_view Engine() const override { return engine_; }

 private:
  base::Error withConnection(const std::function<base::Error(EngineConnection&)>& fn);

  const std::string engine_;
  const std::vector<std::unique_ptr<EngineConnection>> connections_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<EngineConnection*> free_;  // Guarded by mu_.
};

// The engines. Their errors are already "open sqlite <path>: ..." and
// "connect postgresql: ...".
base::Result<std::unique_ptr<SqlDatabase>> OpenSqliteDatabase(const std::string& path,
                                                              size_t poolSize);
base::Result<std::unique_ptr<SqlDatabase>> OpenPostgresDatabase(const std::string& url,
                                                                size_t poolSize);

}  // namespace inkrelay::hub
