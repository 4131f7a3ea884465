// In-process S3Repository for unit tests of logic: objects in memory per
// store, every upload recorded, and a hook to fail chosen calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "ports/ports.h"
#include "test_support/string_reader.h"

namespace castrel::testing {

// Keeps objects as nested maps, store id to key to content. Both path uploads funnel into
// UploadFile, the one place that consults the hooks and records an Upload; Put bypasses all of
// that and serves to seed objects.
class FakeS3Repository final : public S3Repository {
 public:
  struct Upload {
    std::string store, key;
    // The size the caller declared, not the bytes read; the two can differ when ok is false.
    long long size = 0;
    bool ok = false;
    std::chrono::steady_clock::time_point at;
  };
  // Called before each upload; a returned error fails it.
  std::function<Error(const std::string& store, const std::string& key)> upload_fault;
  // Called after each successful upload, outside the lock.
  std::function<void(const Upload&)> on_upload;

  void Put(const std::string& store, const std::string& key, std::string content) {
    std::lock_guard l(mu_);
    stores_[store][key] = std::move(content);
  }
  std::map<std::string, std::string> Objects(const std::string& store) const {
    std::lock_guard l(mu_);
    auto it = stores_.find(store);
    // Uses find rather than indexing, so asking for an unknown store yields an empty map without
    // creating the store.
    return it == stores_.end() ? std::map<std::string, std::string>{} : it->second;
  }
  std::vector<Upload> Uploads() const {
    std::lock_guard l(mu_);
    return uploads_;
  }

  Result<std::unique_ptr<Reader>> GetObject(const Context&, const std::string& key, const std::string& store_id,
                                            const std::vector<std::string>& fallback_ids = {}) override {
    std::lock_guard l(mu_);
    // The named store is tried first, then the fallbacks in the order given, and the first one
    // holding the key wins. With store "a" and fallbacks "b", "c", a key present in both "b" and
    // "c" is read from "b".
    std::vector<std::string> order{store_id};
    order.insert(order.end(), fallback_ids.begin(), fallback_ids.end());
    for (const auto& s : order) {
      auto st = stores_.find(s);
      if (st == stores_.end()) continue;
      auto it = st->second.find(key);
      if (it != st->second.end()) return std::unique_ptr<Reader>(new StringReader(it->second));
    }
    return Failf("The specified key does not exist.");
  }
  Result<long long> GetDirSize(const Context&, const std::string& prefix, const std::string& store_id) override {
    long long total = 0;
    // Works on a copy from Objects(), which takes the mutex itself, so the mutex must not be held
    // here. The prefix is plain text, not a directory: "r/1" also counts "r/10/x". Keys ending in
    // "/" are left out.
    for (const auto& [k, v] : Objects(store_id))
      if (k.starts_with(prefix) && !k.ends_with("/")) total += static_cast<long long>(v.size());
    return total;
  }
  Result<std::vector<std::string>> ListObjects(const Context&, const std::string& prefix, const std::string& store_id) override {
    std::vector<std::string> keys;
    // Applies the same filter as GetDirSize; keys come out sorted because the map is ordered.
    for (const auto& [k, v] : Objects(store_id))
      if (k.starts_with(prefix) && !k.ends_with("/")) keys.push_back(k);
    return keys;
  }
  Error RemoveObject(const Context&, const std::string& key, const std::string& store_id) override {
    std::lock_guard l(mu_);
    // Removing an absent key succeeds too.
    stores_[store_id].erase(key);
    return {};
  }
  Error UploadFile(const Context&, Reader& stream, const std::string& key, const std::string& store_id, long long size) override {
    // The time is taken before the fault hook and the read, so it marks the start of the upload,
    // not its end.
    Upload u{store_id, key, size, false, std::chrono::steady_clock::now()};
    // Runs without the lock, so the hook may call back into this object. When it fails the upload,
    // the stream is left unread.
    Error err = upload_fault ? upload_fault(store_id, key) : Error();
    std::string data;
    if (!err) {
      char buf[64 * 1024];
      for (;;) {
        auto n = stream.Read(buf);
        if (!n) {
          err = n.error();
          break;
        }
        if (*n == 0) break;
        data.append(buf, *n);
      }
      // A stream that ends early or runs long fails: 5 bytes read against a declared 6 is an
      // error, and nothing is stored.
      if (!err && static_cast<long long>(data.size()) != size)
        err = Error::Format("size mismatch: read {} of {} bytes", data.size(), size);
    }
    u.ok = !err;
    {
      // Record and object are published under one lock, so no other thread sees a successful
      // upload before its object is there. A failed upload is recorded but leaves any earlier
      // object under the key untouched.
      std::lock_guard l(mu_);
      uploads_.push_back(u);
      if (u.ok) stores_[store_id][key] = std::move(data);
    }
    // The mutex is not recursive, so calling the hook after its release lets it use Objects() or
    // Put() without deadlock.
    if (u.ok && on_upload) on_upload(u);
    return err;
  }
  Error UploadFileByPath(const Context& ctx, const std::string& key, const std::string& local_path) override {
    return UploadFileByPathByS3ID(ctx, key, local_path, default_store);
  }
  Error UploadFileByPathByS3ID(const Context& ctx, const std::string& key, const std::string& local_path,
                               const std::string& store_id) override {
    // Reads the whole file into memory, with a limit of 1 GiB passed to the reader. An error here
    // returns before UploadFile, so no Upload is recorded and upload_fault is not consulted.
    auto data = ReadSmallFile(local_path, size_t{1} << 30);
    if (!data) return data.error();
    StringReader r(*data);
    return UploadFile(ctx, r, key, store_id, static_cast<long long>(data->size()));
  }

  // Store used by UploadFileByPath, looked up at each call and not guarded by the mutex; change it
  // only while no upload runs.
  std::string default_store = "records";

 private:
  mutable std::mutex mu_;  // guards stores_ and uploads_
  std::map<std::string, std::map<std::string, std::string>> stores_;
  std::vector<Upload> uploads_;
};

}  // namespace castrel::testing
