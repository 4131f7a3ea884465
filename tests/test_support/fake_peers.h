// In-process doubles of the smaller peers for unit tests of logic: the task
// service, the policies service and the client API. Calls are recorded;
// results are set by the test.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ports/ports.h"

namespace castrel::testing {

// Answers each call at once from fixed values or from fields the test sets, and keeps what it was
// told in two logs under one mutex. Created tasks go into a list in call order, and reported
// outcomes into a map by task id. Accessors hand out copies, so a test can inspect them while code
// under test still calls in from other threads.
class FakeTaskService final : public TaskService {
 public:
  struct Created {
    Uuid initiator, record, organization;
    std::string type, status, metadata;
    bool on_cloud = false;
  };
  // Read without an accessor of its own, so set it before the code under test runs; the default
  // value means success.
  Error create_error;
  std::vector<Created> created() const {
    std::lock_guard l(mu_);
    return created_;
  }

  // Both lookups fail on every call, so created tasks are never handed back through them.
  Result<CustomTask> FetchCustomTask(const Context&) override {
    return Failf("rpc error: code = Unknown desc = record not found");
  }
  Result<CustomTask> GetCustomTaskByID(const Context&, const Uuid&) override {
    return Failf("rpc error: code = Unknown desc = record not found");
  }
  Error CreateCustomTask(const Context&, const Uuid& initiator, const Uuid& record, const Uuid& org,
                         const std::string& type, const std::string& status, bool on_cloud,
                         const std::string& metadata) override {
    std::lock_guard l(mu_);
    // The struct is filled by position: its metadata comes before on_cloud, the reverse of this
    // method's parameters. The call is recorded even when create_error then makes it fail, so
    // created() counts attempts, not successes.
    created_.push_back({initiator, record, org, type, status, metadata, on_cloud});
    return create_error;
  }
  // Leaves no trace: a task that was only moved to processing still has an absent outcome().
  Error UpdateTaskStatusToProcessing(const Context&, const Uuid&) override { return {}; }
  Error UpdateTaskStatusToSuccess(const Context&, const Uuid& id) override {
    std::lock_guard l(mu_);
    // Overwrites an earlier report, so outcome() shows the last one: an error followed by a
    // success reads as "".
    outcomes_[id] = "";
    return {};
  }
  Error UpdateTaskStatusToError(const Context&, const Uuid& id, const std::string& text) override {
    std::lock_guard l(mu_);
    outcomes_[id] = text;
    return {};
  }
  // The reported outcome of a task: absent when none was reported, "" for
  // success, else the error text.
  std::optional<std::string> outcome(const Uuid& id) const {
    std::lock_guard l(mu_);
    auto it = outcomes_.find(id);
    return it == outcomes_.end() ? std::nullopt : std::optional(it->second);
  }
  Error UpdateS3SourcePath(const Context&, const Uuid&, const std::string&) override { return {}; }
  Error CreateSubtitleTask(const Context&, const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::string&, bool) override {
    return {};
  }

 private:
  mutable std::mutex mu_;  // guards created_ and outcomes_
  std::vector<Created> created_;
  std::map<Uuid, std::string> outcomes_;
};

class FakeCgfsTool final : public CgfsTool {
 public:
  // Returned as it stands on each call, whatever the arguments; assign an error to exercise the
  // caller's failure path.
  Result<bool> answer = false;
  Result<bool> GetOrvoVideoPolicyAutoS2tDisabled(const Context&, const std::string&, bool) override {
    return answer;
  }
};

class FakeApiClients final : public ApiClientsAPI {
 public:
  Error email_error;
  std::map<std::string, CapiRecord> records;  // by record id text; set up before use
  std::vector<std::pair<std::string, std::string>> emails() const {
    std::lock_guard l(mu_);
    return emails_;
  }
  Result<Event> GetEventByID(const Context&, const std::string&) override { return Failf("not served by the fake"); }
  // Succeeds with an empty optional, which callers must tell apart from a failed call.
  Result<std::optional<UserAccount>> GetUserByID(const Context&, const std::string&) override {
    return std::optional<UserAccount>{};
  }
  Result<CapiRecord> RecordGetByID(const Context&, const std::string& id) override {
    // Read without the mutex, which is why the map must not change once calls may be running.
    auto it = records.find(id);
    if (it == records.end()) return Failf("rpc error: code = NotFound desc = record not found");
    return it->second;
  }
  Error SendRecordLinkToEmail(const Context&, const std::string& source_record_id,
                              const std::string& video_record_id) override {
    std::lock_guard l(mu_);
    // Recorded before email_error is returned, so refused sends appear in emails() too.
    emails_.emplace_back(source_record_id, video_record_id);
    return email_error;
  }
  Result<std::string> GetEventID(const Context&, const std::string&) override { return Failf("not served by the fake"); }

 private:
  mutable std::mutex mu_;  // guards emails_
  std::vector<std::pair<std::string, std::string>> emails_;
};

// Master keychains by organisation id text; set up before use. Records every
// organisation asked for.
class FakeKMS final : public KMS {
 public:
  std::map<std::string, Keychain> keys;
  std::vector<std::string> asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }
  Result<Keychain> GetRecordsMasterKey(const Context&, const std::string& organization_id) override {
    {
      // The lock covers only the log; the lookup below relies on keys staying unchanged. Logging
      // first means organisations without a key show up in asked() as well.
      std::lock_guard l(mu_);
      asked_.push_back(organization_id);
    }
    auto it = keys.find(organization_id);
    if (it == keys.end()) return Failf("rpc error: code = NotFound desc = master key not found");
    return it->second;
  }

 private:
  mutable std::mutex mu_;  // guards asked_
  std::vector<std::string> asked_;
};

}  // namespace castrel::testing
