/*
 * Keeps the devstack's fake backend data, call log and injected faults in memory as JSON behind
 * one mutex, mu_. Serve drives a request through it: Record logs the call, ApplyFault may delay it
 * or answer in place of the handler, the handler otherwise runs with mu_ held, and Finish writes
 * the outcome into the log entry. Seed, EnqueueTask and AddRecordFile fill the collections, while
 * Get, Snapshot, Calls and CallCounts hand back copies. Documents such as metadata are stored as
 * text and parsed only on the way out, in Present.
 */
#include <chrono>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/timestamp.pb.h>

#include "base/time_text.h"
#include "base/uuid.h"
#include "devstack/devstack.h"
#include "peers/channel.h"

namespace castrel::devstack {
namespace {

namespace gp = google::protobuf;

// Oldest entries are dropped beyond this many, so a long-running stack does not grow its log
// without bound.
constexpr size_t kMaxCalls = 10000;
// Limit for one string or bytes field in a logged request, not for the whole request.
constexpr size_t kMaxShownBytes = 64 * 1024;

// Collections and the key that identifies their items (empty: append only).
const std::vector<std::pair<std::string, std::string>>& Collections() {
  // Reset creates one array for each name here, and Seed refuses names that are not listed.
  static const std::vector<std::pair<std::string, std::string>> k = {
      {"tasks", "id"},           {"convert_tasks", "id"},   {"subtitle_tasks", "id"},
      {"qualities", "id"},       {"records", "record_id"},  {"record_files", "id"},
      {"previews", ""},          {"emotions", ""},          {"events", "id"},
      {"users", "id"},           {"capi_records", "id"},    {"master_keys", "organization_id"},
      {"participants", "record_id"}, {"policies", ""},      {"inspections", ""},
      {"file_inspections", ""},  {"emails", ""},
  };
  return k;
}

// Returns null for an unknown collection but a pointer to an empty string for an append-only one,
// so callers have to test both. The pointer refers into the static table and stays valid.
const std::string* KeyOf(const std::string& collection) {
  // The binding has to be a reference: with a copy, &key would point at a loop local.
  for (const auto& [name, key] : Collections())
    if (name == collection) return &key;
  return nullptr;
}

std::string NowText() {
  return Rfc3339NanoText(std::chrono::system_clock::now());
}

// Cuts long content and appends its full size: 70000 bytes become the first 65536 followed by "...
// (70000 bytes)".
json Shown(const std::string& bytes) {
  if (bytes.size() <= kMaxShownBytes) return bytes;
  return fmt::format("{}... ({} bytes)", bytes.substr(0, kMaxShownBytes), bytes.size());
}

// Declared ahead because MessageJson and FieldValue call each other to walk nested messages.
json FieldValue(const gp::Message& m, const gp::FieldDescriptor* f, int index);

// A message as JSON with the protocol's field names; every field is shown,
// absent messages as null, timestamps as RFC 3339 and wrappers as values.
json MessageJson(const gp::Message& m) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  // Special types are recognised by full name before the generic walk, which would otherwise show
  // a timestamp as an object of seconds and nanos.
  if (d->full_name() == "google.protobuf.Timestamp") {
    const auto& ts = static_cast<const gp::Timestamp&>(m);
    return Rfc3339NanoText(ts.seconds(), ts.nanos());
  }
  if (d->full_name() == "google.protobuf.BoolValue") return r->GetBool(m, d->field(0));
  json out = json::object();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->is_map()) {
      json obj = json::object();
      // Reflection presents a map as repeated entry messages, with the key as field 0 and the
      // value as field 1.
      for (int k = 0; k < r->FieldSize(m, f); ++k) {
        const auto& entry = r->GetRepeatedMessage(m, f, k);
        json key = FieldValue(entry, entry.GetDescriptor()->field(0), -1);
        // JSON object keys are strings, so other key types are dumped: the integer key 7 becomes
        // "7".
        obj[key.is_string() ? key.get<std::string>() : key.dump()] =
            FieldValue(entry, entry.GetDescriptor()->field(1), -1);
      }
      out[f->name()] = std::move(obj);
    } else if (f->is_repeated()) {
      json arr = json::array();
      for (int k = 0; k < r->FieldSize(m, f); ++k) arr.push_back(FieldValue(m, f, k));
      out[f->name()] = std::move(arr);
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE && !r->HasField(m, f)) {
      // Checked here because GetMessage on an unset field returns the default instance, which
      // would look like a message that was sent empty.
      out[f->name()] = nullptr;
    } else {
      out[f->name()] = FieldValue(m, f, -1);
    }
  }
  return out;
}

// Reads one element of a repeated field when i is 0 or more, and the singular field when i is -1.
// The two need different reflection calls, and using the wrong kind is a fatal error in protobuf.
json FieldValue(const gp::Message& m, const gp::FieldDescriptor* f, int i) {
  const auto* r = m.GetReflection();
  bool rep = i >= 0;
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f);
    case gp::FieldDescriptor::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f);
    case gp::FieldDescriptor::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f);
    case gp::FieldDescriptor::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f);
    case gp::FieldDescriptor::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f);
    case gp::FieldDescriptor::CPPTYPE_FLOAT: return rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f);
    case gp::FieldDescriptor::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f);
    case gp::FieldDescriptor::CPPTYPE_ENUM:
      return (rep ? r->GetRepeatedEnum(m, f, i) : r->GetEnum(m, f))->name();
    case gp::FieldDescriptor::CPPTYPE_STRING:
      // Covers bytes fields as well, since protobuf gives both the same C++ type.
      return Shown(rep ? r->GetRepeatedString(m, f, i) : r->GetString(m, f));
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      return MessageJson(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
  }
  return nullptr;
}

// Documents held as text are shown parsed when they are JSON.
json Parsed(const json& text) {
  if (!text.is_string()) return text;
  // The false argument turns off exceptions, so malformed text yields a discarded value and the
  // original string is shown instead.
  auto doc = json::parse(text.get<std::string>(), nullptr, false);
  return doc.is_discarded() ? text : doc;
}

// Counterpart of Parsed: text is kept as it is and other JSON is serialised, so a caller may give
// a document in either form.
std::string DocumentText(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// An empty pattern matches every method. Otherwise the pattern is the full name or a tail that
// starts right after a slash: for "/a.B/Get", "Get" matches because index 8 - 3 - 1 = 4 is '/',
// while "et" finds 'G' at index 5 and does not.
bool MethodMatches(const std::string& pattern, const std::string& method) {
  if (pattern.empty() || pattern == method) return true;
  return method.size() > pattern.size() && method.ends_with(pattern) &&
         method[method.size() - pattern.size() - 1] == '/';
}

// An integer is taken as the code itself; a string has to equal the name StatusCodeName gives for
// one of the codes 0 to 16.
Result<grpc::StatusCode> ParseCode(const json& code) {
  if (code.is_number_integer()) return static_cast<grpc::StatusCode>(code.get<int>());
  if (code.is_string())
    for (int c = 0; c <= 16; ++c)
      if (StatusCodeName(static_cast<grpc::StatusCode>(c)) == code.get<std::string>())
        return static_cast<grpc::StatusCode>(c);
  return Failf("unknown status code {}", code.dump());
}

}  // namespace

// Reset runs here so that the collections exist as arrays before the first request.
State::State(std::string organization) : organization_(std::move(organization)) { Reset(); }

// Puts data, log, counts and faults back to empty. next_seq_ is left alone, so sequence numbers
// keep rising and a "since" value held by a client stays meaningful.
void State::Reset() {
  std::lock_guard lock(mu_);
  state_ = json::object();
  for (const auto& [name, key] : Collections()) state_[name] = json::array();
  calls_ = json::array();
  call_counts_.clear();
  faults_ = json::array();
}

// The caller must hold mu_. The result points into the stored array, so use it before the lock is
// released or the array changes. The first match wins, and items whose key is missing or not a
// string are skipped.
json* State::Find(const std::string& collection, const std::string& key, const std::string& value) {
  for (auto& item : state_[collection])
    if (item.contains(key) && item[key].is_string() && item[key].get<std::string>() == value) return &item;
  return nullptr;
}

// Builds a complete task from a partial body, filling in defaults and dropping keys not listed
// here. It touches no shared members and therefore needs no lock.
Result<json> State::NormalizeTask(const json& body) const {
  if (!body.is_object()) return Failf("a task is a JSON object");
  try {
    std::string now = NowText();
    json t = {
        {"id", body.value("id", Uuid::NewRandom().str())},
        {"status", body.value("status", "job_ready")},
        {"task_type", body.value("task_type", "convert_task")},
        {"metadata", DocumentText(body.value("metadata", json::object()))},
        {"initiator_user_id", body.value("initiator_user_id", "")},
        {"record_id", body.value("record_id", "")},
        {"tenant_organization_id", body.value("tenant_organization_id", "")},
        {"is_on_cloud", body.value("is_on_cloud", false)},
        {"error", body.value("error", "")},
        {"s3_source_path", body.value("s3_source_path", "")},
        {"created_at", body.value("created_at", now)},
        {"updated_at", body.value("updated_at", now)},
    };
    // History starts with one entry for the initial status, stamped with the current time even
    // when the body supplies its own created_at.
    t["status_history"] = json::array({{{"status", t["status"]}, {"error", t["error"]}, {"at", now}}});
    return t;
  } catch (const json::exception& e) {
    // value() throws when a key is present with the wrong type, such as a number for "status";
    // that becomes an error result here.
    return Failf("bad task: {}", e.what());
  }
}

// Appends without looking for an existing id, unlike Seed, which replaces the item with the same
// id.
Result<json> State::EnqueueTask(const json& body) {
  auto task = NormalizeTask(body);
  if (!task) return task;
  std::lock_guard lock(mu_);
  state_["tasks"].push_back(*task);
  return Present("tasks", *task);
}

// Inserts the file, or replaces the whole stored item with the same id; fields of the old one are
// not merged.
Result<json> State::AddRecordFile(const json& body) {
  if (!body.is_object() || !body.contains("record_id")) return Failf("a record file needs \"record_id\"");
  json file = body;
  if (!file.contains("id")) file["id"] = Uuid::NewRandom().str();
  file["file_data"] = DocumentText(body.value("file_data", json::object()));
  std::lock_guard lock(mu_);
  if (json* old = Find("record_files", "id", file["id"].get<std::string>()))
    *old = file;
  else
    state_["record_files"].push_back(file);
  return Present("record_files", file);
}

// Items are applied one at a time, so those stored before an error remain. An item whose key
// matches a stored one replaces it; append-only collections just grow.
Result<json> State::Seed(const json& body) {
  if (!body.is_object()) return Failf("seed with an object of collections");
  json counts = json::object();
  for (const auto& [name, items] : body.items()) {
    const std::string* key = KeyOf(name);
    if (!key) return Failf("unknown collection {:?}", name);
    // A lone item may be given without an array around it.
    json list = items.is_array() ? items : json::array({items});
    for (const auto& item : list) {
      Result<json> added = item;
      if (name == "tasks") added = NormalizeTask(item);
      if (name == "record_files") {
        // AddRecordFile takes mu_ itself, so this branch comes before the lock below.
        added = AddRecordFile(item);
        if (!added) return added;
        continue;
      }
      if (!added) return added;
      if (!added->is_object()) return Failf("items of {} are objects", name);
      std::lock_guard lock(mu_);
      json* old = nullptr;
      if (!key->empty() && added->contains(*key) && (*added)[*key].is_string())
        old = Find(name, *key, (*added)[*key].get<std::string>());
      if (old)
        *old = *added;
      else
        state_[name].push_back(*added);
    }
    // Counts the items given, replacements included, not the growth of the collection.
    counts[name] = list.size();
  }
  return counts;
}

Result<json> State::AddFault(const json& body) {
  if (!body.is_object() || !body.contains("method") || !body["method"].is_string())
    return Failf("a fault needs \"method\"");
  json fault = {{"method", body["method"]},
                {"message", body.value("message", "injected fault")},
                {"delay_ms", body.value("delay_ms", 0)},
                {"times", body.value("times", 1)}};
  // A fault without a code only delays the call, and the handler then runs as usual.
  if (body.contains("code")) {
    auto code = ParseCode(body["code"]);
    if (!code) return Fail(code.error());
    fault["code"] = static_cast<int>(*code);
  }
  std::lock_guard lock(mu_);
  faults_.push_back(fault);
  return fault;
}

void State::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_ = json::array();
}

json State::Get(const std::string& collection, const std::string& id) {
  std::lock_guard lock(mu_);
  const std::string* key = KeyOf(collection);
  // Append-only collections have no key to look up, so they give null, just like an unknown
  // collection or id.
  if (!key || key->empty()) return nullptr;
  json* item = Find(collection, *key, id);
  return item ? Present(collection, *item) : json();
}

json State::RecordFileOfRecord(const std::string& record_id) {
  std::lock_guard lock(mu_);
  json* item = Find("record_files", "record_id", record_id);
  return item ? Present("record_files", *item) : json();
}

// Works on a copy, so the stored item keeps its documents as text.
json State::Present(const std::string& collection, const json& item) const {
  json out = item;
  for (const char* doc : {"metadata", "file_data", "preview_data"})
    if (out.contains(doc)) out[doc] = Parsed(out[doc]);
  return out;
}

json State::Snapshot() {
  std::lock_guard lock(mu_);
  json out = json::object();
  for (const auto& [name, key] : Collections()) {
    json list = json::array();
    for (const auto& item : state_[name]) list.push_back(Present(name, item));
    out[name] = std::move(list);
  }
  // The pending faults sit beside the collections under a name that Seed does not accept.
  out["faults"] = faults_;
  return out;
}

// "since" is exclusive: with entries 4, 5 and 6, a value of 4 returns 5 and 6. Passing the last
// seq seen therefore fetches only newer calls.
json State::Calls(const std::string& method, std::int64_t since) {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& c : calls_)
    if (c["seq"].get<std::int64_t>() > since && MethodMatches(method, c["method"].get<std::string>()))
      out.push_back(c);
  return out;
}

json State::CallCounts() {
  std::lock_guard lock(mu_);
  return call_counts_;
}

// Empties the log only; the totals in call_counts_ stay until Reset.
void State::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_ = json::array();
}

std::int64_t State::Record(const std::string& method, const google::protobuf::Message& request) {
  // Converted before locking, so a large request does not hold up other calls.
  json req = MessageJson(request);
  std::lock_guard lock(mu_);
  std::int64_t seq = next_seq_++;
  ++call_counts_[method];
  // The code stays null until Finish fills it in, which marks a call still in progress.
  calls_.push_back({{"seq", seq}, {"method", method}, {"at", NowText()}, {"request", std::move(req)},
                    {"code", nullptr}, {"message", ""}});
  if (calls_.size() > kMaxCalls) calls_.erase(calls_.begin());
  return seq;
}

// Searches from the newest entry, where a call that just ended usually is. If the entry was
// trimmed or cleared meanwhile, nothing is written.
void State::Finish(std::int64_t seq, const grpc::Status& s) {
  std::lock_guard lock(mu_);
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
    if ((*it)["seq"].get<std::int64_t>() == seq) {
      (*it)["code"] = std::string(StatusCodeName(s.error_code()));
      (*it)["message"] = s.error_message();
      return;
    }
}

// Returns true when the fault supplies the status in *out, in which case Serve skips the handler.
// At most one fault, the first that matches, applies to a call.
bool State::ApplyFault(grpc::ServerContext* ctx, const std::string& method, grpc::Status* out) {
  json fault;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < faults_.size(); ++i) {
      json& f = faults_[i];
      if (!MethodMatches(f["method"].get<std::string>(), method)) continue;
      // Copied because the entry may be erased below and the delay runs after the lock is
      // released, letting other calls proceed.
      fault = f;
      int times = f["times"].get<int>();  // 0 or less: every call
      // With times at 3, successive calls leave 2, then 1, and the third removes the fault.
      if (times == 1)
        faults_.erase(faults_.begin() + static_cast<long>(i));
      else if (times > 1)
        f["times"] = times - 1;
      break;
    }
  }
  if (fault.is_null()) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault["delay_ms"].get<int>());
  // Sleeps in short steps so that a cancelled call stops waiting within about 5 ms.
  while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!fault.contains("code")) return false;
  *out = grpc::Status(static_cast<grpc::StatusCode>(fault["code"].get<int>()), fault["message"].get<std::string>());
  return true;
}

}  // namespace castrel::devstack
