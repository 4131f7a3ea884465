// In-process video API for unit tests of logic: records and their file-data
// documents in memory (updates merged key by key, as the peer does), every
// call logged in order, and a hook to fail chosen calls.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ports/ports.h"

namespace castrel::testing {

class FakeOrvoAPI final : public OrvoAPI {
 public:
  struct Call {
    std::string method;
    std::string arg;  // the document, directory, key or size, as text
  };
  // Called first in every method with its name; a returned error fails it.
  std::function<Error(const std::string& method)> fault;

  void AddRecord(const Record& r, const RecordFile& f) {
    std::lock_guard l(mu_);
    records_[r.id] = r;
    files_[f.record_id] = f;
  }
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<std::string> Documents() const {
    std::vector<std::string> docs;
    for (const auto& c : Calls())
      if (c.method == "UpdateRecordFileData") docs.push_back(c.arg);
    return docs;
  }
  // The stored document of a record, after all merges.
  nlohmann::json StoredDocument(const Uuid& record_id) const {
    std::lock_guard l(mu_);
    auto it = files_.find(record_id);
    return it == files_.end() ? nlohmann::json() : nlohmann::json::parse(it->second.file_data, nullptr, false);
  }
  Record StoredRecord(const std::string& id) const {
    std::lock_guard l(mu_);
    auto it = records_.find(id);
    return it == records_.end() ? Record{} : it->second;
  }

  Result<Record> GetRecord(const Context&, const Uuid& record_id) override {
    if (Error e = Enter("GetRecord", record_id.str())) return Fail(e);
    std::lock_guard l(mu_);
    auto it = records_.find(record_id.str());
    if (it == records_.end()) return Failf("rpc error: code = NotFound desc = record not found");
    return it->second;
  }
  Result<RecordFile> GetRecordFileDataByRecordID(const Context&, const Uuid& record_id) override {
    if (Error e = Enter("GetRecordFileDataByRecordID", record_id.str())) return Fail(e);
    std::lock_guard l(mu_);
    auto it = files_.find(record_id);
    if (it == files_.end()) return Failf("rpc error: code = NotFound desc = record file not found");
    return it->second;
  }
  Error UpdateRecordFileData(const Context&, const Uuid& record_file_id, const std::string& document) override {
    if (Error e = Enter("UpdateRecordFileData", document)) return e;
    std::lock_guard l(mu_);
    for (auto& [rid, f] : files_) {
      if (f.id != record_file_id) continue;
      nlohmann::json stored = nlohmann::json::parse(f.file_data, nullptr, false);
      if (!stored.is_object()) stored = nlohmann::json::object();
      const nlohmann::json update = nlohmann::json::parse(document, nullptr, false);
      if (!update.is_object()) return Error::New("rpc error: code = InvalidArgument desc = bad document");
      for (auto it = update.begin(); it != update.end(); ++it) stored[it.key()] = it.value();
      f.file_data = stored.dump();
      return {};
    }
    return Error::New("rpc error: code = NotFound desc = record file not found");
  }
  Error UpdateRecordMeta(const Context&, const Uuid& record_id, const Uuid& preview_id, std::chrono::nanoseconds d,
                         const std::string& sprites_dir) override {
    return Enter("UpdateRecordMeta", fmt::format("{} {} {}s {}", record_id.str(), preview_id.str(),
                                                 std::chrono::duration_cast<std::chrono::seconds>(d).count(),
                                                 sprites_dir));
  }
  Error UpdateS3DirPath(const Context&, const Uuid& record_id, const std::string& dir) override {
    if (Error e = Enter("UpdateS3DirPath", dir)) return e;
    std::lock_guard l(mu_);
    records_[record_id.str()].s3_dir_path = dir;
    return {};
  }
  Error UpdateSize(const Context&, const Uuid&, long long size) override {
    return Enter("UpdateSize", std::to_string(size));
  }
  Error SetRecordHlsCryptoColumns(const Context&, const Uuid& record_id, const std::string& key) override {
    if (Error e = Enter("SetRecordHlsCryptoColumns", key)) return e;
    std::lock_guard l(mu_);
    records_[record_id.str()].hls_enc_key = key;
    return {};
  }
  Error SetRecordSourceCryptoColumns(const Context&, const Uuid& record_id, const std::string& key_hex,
                                     const std::string& iv_hex) override {
    if (Error e = Enter("SetRecordSourceCryptoColumns", key_hex + " " + iv_hex)) return e;
    std::lock_guard l(mu_);
    records_[record_id.str()].source_enc_key = key_hex;
    records_[record_id.str()].source_enc_iv = iv_hex;
    return {};
  }
  // Logged as "<preview id> <record id> <source> <preview JSON>".
  Error CreatePreview(const Context&, const Uuid& preview_id, const Uuid& record_id, const std::string& source,
                      const std::string& preview_json) override {
    return Enter("CreatePreview",
                 preview_id.str() + " " + record_id.str() + " " + source + " " + preview_json);
  }
  Error SendEmotion(const Context&, const std::string&, Time, const std::string&, const std::string&,
                    const std::string& emotion_id, const std::string&, const std::string&) override {
    return Enter("SendEmotion", emotion_id);
  }
  Result<long long> UpdateRecordsOrganization(const Context&) override {
    if (Error e = Enter("UpdateRecordsOrganization", "")) return Fail(e);
    return 0;
  }
  Error UpdateSubtitlesS3Path(const Context&, const Uuid&, const std::string& key) override {
    return Enter("UpdateSubtitlesS3Path", key);
  }
  Error UpdateSubtitlesSummarizationS3Path(const Context&, const Uuid&, const std::string& key) override {
    return Enter("UpdateSubtitlesSummarizationS3Path", key);
  }

 private:
  Error Enter(const std::string& method, std::string arg) {
    {
      std::lock_guard l(mu_);
      calls_.push_back({method, std::move(arg)});
    }
    return fault ? fault(method) : Error();
  }

  mutable std::mutex mu_;  // guards records_, files_ and calls_
  std::map<std::string, Record> records_;  // by record id text
  std::map<Uuid, RecordFile> files_;       // by record id
  std::vector<Call> calls_;
};

}  // namespace castrel::testing
