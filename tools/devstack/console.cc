/*
 * Serves the console's page and the routes behind it from the control server. NewConsole checks
 * the options and builds one shared Console, which AddConsoleRoutes then hands to the handlers
 * that need it; they only read it. An upload runs from the request body through a staging file and
 * ffprobe into the S3 store, then into State as seeded rows and a queued task. Looking back uses
 * the same peers: objects come from S3, the HLS key from State, readiness and metrics from the
 * worker, errors from its log.
 */
#include "devstack/console.h"

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/hex.h"
#include "base/process.h"
#include "base/uuid.h"
#include "devstack/devstack.h"
#include "domain/records.h"
#include "storage/s3_client.h"

namespace castrel {
// A const at namespace scope has internal linkage unless it is declared extern, so these
// declarations are what lets the linker find the page's text. They are views, and page() below
// captures the view rather than the text.
extern const std::string_view kConsoleIndexHtml;
extern const std::string_view kConsoleJs;
extern const std::string_view kConsoleCss;
}  // namespace castrel

namespace castrel::devstack {

namespace fs = std::filesystem;

// One instance is shared by the handlers, which httplib may run on several threads at once. There
// is no lock because nothing changes the fields after NewConsole has returned.
class Console {
 public:
  ConsoleOptions options;
  std::shared_ptr<S3Client> s3;  // null without an S3 server
};

namespace {

// The organisation of records uploaded through the console; a policy on it
// decides whether the worker orders speech-to-text after the conversion.
constexpr const char* kSpeechOrganization = "5ee0c0de-0000-4000-8000-000000000001";
// Used for uploads sent without speech=1. Upload seeds a policy row with the value true under this
// organisation each time, whichever of the two the record gets.
constexpr const char* kQuietOrganization = "5ee0c0de-0000-4000-8000-000000000002";

// By default dump() throws on bytes that are not valid UTF-8. File names and log text reach this
// function from outside, so bad bytes are replaced instead and the answer still goes out.
void Answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(2, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& message) {
  Answer(res, status, {{"error", message}});
}

// Judges the text alone and looks up no name. One pair of brackets is dropped first, so "[::1]"
// and "::1" are treated alike.
bool IsLoopback(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The split is at the last colon because an IPv6 host has colons of its own: "[::1]:9000" gives
// the host "[::1]" and port 9000. A missing colon counts as port 0, and so does text that does not
// start with a number; both are refused. The host is returned without brackets.
Result<std::pair<std::string, int>> LoopbackAddress(const std::string& what, const std::string& address) {
  auto colon = address.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return Failf("{} address {:?} needs HOST:PORT", what, address);
  std::string host = address.substr(0, colon);
  if (!IsLoopback(host)) return Failf("{} address {:?} is not on loopback", what, address);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, port);
}

std::string ContentType(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},
      {".m4s", "video/iso.segment"},
      {".mp4", "video/mp4"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".json", "application/json"},
  };
  // Matches the end of the key, case included: "a/seg1.m4s" is video/iso.segment, while "A.TS"
  // falls through to the general binary type.
  for (const auto& [ext, type] : kTypes)
    if (key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext) return std::string(type);
  return "application/octet-stream";
}

// The extension the stored source keeps, lower case, or "mp4" when the name
// has none worth keeping: the worker tells audio from video by it.
std::string SourceExtension(const std::string& name) {
  auto dot = name.rfind('.');
  // The difference counts the dot, so up to five characters may follow it. "clip.MP4" has 8 - 4 =
  // 4 and becomes "mp4"; "a.backup" has 8 - 1 = 7 and gets the default.
  if (dot == std::string::npos || dot + 1 == name.size() || name.size() - dot > 6) return "mp4";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    // The result goes into an object key, so one character that is not a letter or digit, such as
    // the slash in "a.b/c", discards the whole extension. The cast matters because isalnum and
    // tolower are undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) return "mp4";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ext;
}

// A private directory for one upload, removed with everything in it.
class StagingDir {
 public:
  // A factory rather than a public constructor, so that a failure to make the directory comes back
  // as a Result and no object exists without one.
  static Result<StagingDir> Make(const std::string& parent) {
    auto dir = MakeTempDirectory(parent, "castrel-console-");
    if (!dir) return Fail(Error::Wrap("cannot make a staging directory", dir.error()));
    return StagingDir(std::move(*dir));
  }
  // Make moves the object into its Result. Emptying the source's path leaves one owner; otherwise
  // the moved-from object's destructor could delete the directory while it is in use. Declaring
  // this constructor also removes the implicit copy.
  StagingDir(StagingDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  // The error_code overload keeps remove_all from throwing out of a destructor; a directory that
  // cannot be removed is left behind without a report.
  ~StagingDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit StagingDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Whether ffprobe finds an audio or video stream in the file.
bool IsMedia(const std::string& path) {
  // ffprobe prints one codec type per stream, such as "video" and "audio" on separate lines, so a
  // file holding nothing but subtitles does not pass. The time limit keeps a file that stalls
  // ffprobe from holding the request, and the path is quoted because it becomes part of a command
  // line.
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  auto r = RunCommand(ctx, "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + ShellQuote(path));
  return !r.err && (r.output.find("video") != std::string::npos || r.output.find("audio") != std::string::npos);
}

// A file that cannot be opened reads as an empty string, without an error, so a caller that must
// tell the two apart has to check first, as the hls.js route does.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The upload: the body (the file's bytes) is streamed to a staging file and
// checked with ffprobe; a media file is stored beside where the platform puts
// uploads, and its record, record file and convert task are made.
void Upload(Console& console, State& state, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& content_reader) {
  if (!console.s3) return Refuse(res, 503, "uploads need the S3 server: start castrel-devstack with --s3");
  std::string name = req.get_param_value("name");
  if (name.empty()) name = "upload.mp4";
  const long long limit = console.options.upload_limit;
  // Closing with unread bytes makes the kernel reset the connection, and the
  // reset can reach the client before it has read the 413: so a refused body
  // is read and dropped first, up to a bound.
  constexpr long long kDrainBound = 4 << 20;
  // Stays -1 when the client sends no length, as with a chunked body. Such an upload passes the
  // early check and is measured by the bytes counted while staging.
  long long announced = -1;
  if (req.has_header("Content-Length")) announced = std::atoll(req.get_header_value("Content-Length").c_str());
  if (announced > limit) {
    // With a limit of 1 MiB, a 3 MiB body is read to its end, but a 3 GiB one is given up just
    // past 4 MiB, when the callback returns false.
    long long drained = 0;
    content_reader([&](const char*, size_t n) {
      drained += static_cast<long long>(n);
      return drained <= kDrainBound;
    });
    // Part of the body may still be unread here, and on a kept connection it would be taken for
    // the start of the next request.
    res.set_header("Connection", "close");
    return Refuse(res, 413, fmt::format("{} is {} bytes; uploads are limited to {} bytes", name, announced, limit));
  }
  // The destructor removes the staged file on each return below, on success too, so whatever reads
  // the file must finish before this function returns.
  auto dir = StagingDir::Make(console.options.staging_dir);
  if (!dir) return Refuse(res, 500, dir.error().message());
  std::string path = dir->path() + "/source";
  long long received = 0;
  bool too_large = false, write_failed = false;
  {
    // The inner scope closes the stream, which writes out its buffer, before ffprobe and the S3
    // client open the same path. Without it they could see a file with its end missing.
    std::ofstream out(path, std::ios::binary);
    content_reader([&](const char* data, size_t n) {
      received += static_cast<long long>(n);
      // Once set, this stays set: later bytes are counted but no longer written. With a limit of
      // 1,000,000, reading goes on until the count passes 5,194,304 (the limit plus 4 MiB), then
      // stops. A failed write stops it at once.
      too_large = too_large || received > limit;
      if (!too_large) {
        out.write(data, static_cast<std::streamsize>(n));
        write_failed = !out;
      }
      return !write_failed && received <= limit + kDrainBound;
    });
  }
  if (too_large) {
    res.set_header("Connection", "close");
    return Refuse(res, 413, fmt::format("{} is over the upload limit of {} bytes", name, limit));
  }
  if (write_failed) return Refuse(res, 500, "cannot stage the upload: the disk refused it");
  if (received == 0) return Refuse(res, 400, fmt::format("{} is empty", name));
  if (!IsMedia(path)) return Refuse(res, 400, fmt::format("{} is not a video or audio file", name));

  // Both ids are new for each upload, so sending the same file twice makes two records and two
  // objects.
  const std::string record_id = Uuid::NewRandom().str();
  const std::string record_file_id = Uuid::NewRandom().str();
  const std::string key = fmt::format("uploads/{}/video.{}", record_id, SourceExtension(name));
  auto ctx = Context::Background().WithTimeout(std::chrono::minutes(10));
  // The order from here is object, rows, task. A worker can take the task as soon as it is queued,
  // and by then the source and the rows it names are in place.
  if (auto put = console.s3->PutObjectFromFile(ctx, key, path); !put)
    return Refuse(res, 502, "storing the upload: " + put.error().message());

  const bool speech = req.get_param_value("speech") == "1";
  const std::string org = speech ? kSpeechOrganization : kQuietOrganization;
  // Each table holds an array of rows, which is why a row's braces sit inside a further pair; here
  // each array has a single row.
  json seed = {
      {"records", {{{"record_id", record_id}, {"s3_dir_path", ""}, {"user_id", ""}, {"tenant_organization_id", org}}}},
      {"record_files",
       {{{"id", record_file_id},
         {"record_id", record_id},
         {"file_data", {{"s3_id", "main"}, {"metadata", {{"file_name", name}}}}}}}},
      // The worker asks this policy before it orders speech-to-text.
      {"policies",
       {{{"organization_id", kQuietOrganization},
         {"code", "tavo_is_app_enabled"},
         {"group_id", "conf.onpremise"},
         {"value", true}}}},
  };
  if (auto r = state.Seed(seed); !r) return Refuse(res, 500, r.error().message());
  // The path is the key stored above, and "main" is the same store id that the record file's row
  // carries.
  auto task = state.EnqueueTask({{"task_type", "convert_task"},
                                 {"record_id", record_id},
                                 {"tenant_organization_id", org},
                                 {"metadata",
                                  {{"record_id", record_id},
                                   {"record_file_id", record_file_id},
                                   {"source_record_id", "00000000-0000-0000-0000-000000000000"},
                                   {"source", "upload"},
                                   {"s3_data", {{"id", "main"}, {"path", key}}}}}});
  if (!task) return Refuse(res, 500, task.error().message());
  Answer(res, 201, {{"record_id", record_id}, {"task_id", (*task)["id"]}, {"key", key}, {"bytes", received}});
}

void ServeObject(Console& console, const std::string& key, httplib::Response& res) {
  if (!console.s3) return Refuse(res, 503, "no S3 server was given: start castrel-devstack with --s3");
  auto ctx = Context::Background().WithTimeout(std::chrono::minutes(5));
  auto reader = console.s3->GetObject(ctx, key);
  if (!reader) {
    // NoSuchKey is S3's own code for a missing object and becomes a 404. Other failures are the
    // store's and become a 502, so the page can tell "not there yet" from "store in trouble".
    if (reader.error().Is("NoSuchKey")) return Refuse(res, 404, fmt::format("no object {} in the store", key));
    return Refuse(res, 502, reader.error().message());
  }
  // httplib calls the provider after this function has returned and keeps it in a std::function,
  // which must be copyable. Shared ownership meets both needs and frees the reader along with the
  // provider.
  std::shared_ptr<Reader> body = std::move(*reader);
  res.set_header("Cache-Control", "no-store");
  // Chunked, so no length has to be known beforehand. Each call passes on at most 64 KiB and
  // httplib calls again until done(), so a large object is never held whole. The offset is ignored
  // because the reader only moves forward.
  res.set_chunked_content_provider(ContentType(key), [body](size_t, httplib::DataSink& sink) {
    char buf[64 << 10];
    auto n = body->Read(buf);
    if (!n) return false;  // the connection is dropped: the browser sees a failed load
    if (*n == 0) {
      sink.done();
      return true;
    }
    return sink.write(buf, *n);
  });
}

void ServeObjectList(Console& console, const std::string& prefix, httplib::Response& res) {
  if (!console.s3) return Refuse(res, 503, "no S3 server was given: start castrel-devstack with --s3");
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  json keys = json::array();
  auto err = console.s3->ForEachObject(ctx, prefix, [&](const S3ObjectInfo& o) {
    // An error is the callback's way to end the listing. It comes with the 1001st key, so a store
    // with exactly 1000 matches is listed without one.
    if (keys.size() >= 1000) return Error::New("enough");
    keys.push_back({{"key", o.key}, {"size", o.size}});
    return Error();
  });
  // An error with a full list is the stop made above and counts as success; with fewer keys it is
  // a real failure.
  if (err && keys.size() < 1000) return Refuse(res, 502, err.message());
  Answer(res, 200, {{"objects", keys}});
}

// The record holds the key as hex text and the player needs the raw bytes, so 32 hex digits go out
// as 16 bytes. A missing field, bad hex and an empty key all end in the same 404.
void ServeHlsKey(State& state, const std::string& record_id, httplib::Response& res) {
  json record = state.Get("records", record_id);
  if (record.is_null()) return Refuse(res, 404, "record not found");
  auto key = DecodeHex(record.value("hls_enc_key", ""));
  if (!key || key->empty()) return Refuse(res, 404, "the record has no HLS key");
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(key->begin(), key->end()), "application/octet-stream");
}

// The path comes from the route and is not taken from the request, so the browser reaches just the
// two worker pages registered below.
void ProxyWorker(Console& console, const std::string& path, httplib::Response& res) {
  if (console.options.worker.empty()) return Refuse(res, 404, "no worker address was given (--worker)");
  auto addr = LoopbackAddress("worker", console.options.worker);
  if (!addr) return Refuse(res, 500, addr.error().message());
  httplib::Client client(addr->first, addr->second);
  // Short limits, because the handler's thread waits here: a stopped or stuck worker costs the
  // page seconds and then shows up as a 502.
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  auto r = client.Get(path);
  // Empty only when no HTTP answer arrived. An error status from the worker is an answer and is
  // passed on with its body, so a "not ready" reaches the page unchanged.
  if (!r) return Refuse(res, 502, fmt::format("the worker at {} does not answer", console.options.worker));
  res.status = r->status;
  res.set_content(r->body, r->get_header_value("Content-Type", 0).empty() ? "text/plain"
                                                                           : r->get_header_value("Content-Type", 0));
}

// The error records the worker logged for one task, oldest first. Only the
// log's last part is read, so a long run's log costs the same on every look;
// lines that are not JSON records (the tools' own output) are passed over.
void ServeTaskLog(Console& console, const std::string& task_id, httplib::Response& res) {
  const std::string& path = console.options.worker_log;
  if (path.empty()) return Refuse(res, 404, "no worker log was given (castrel-devstack --worker-log FILE)");
  constexpr std::streamoff kTail = 16 << 20;
  constexpr std::size_t kMost = 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Refuse(res, 503, fmt::format("the worker's log {} cannot be read", path));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A 20 MiB log is read from the 4 MiB mark; one of 16 MiB or less from its start, where the
  // first line is whole and must not be dropped.
  in.seekg(size > kTail ? size - kTail : 0);
  std::string line;
  if (size > kTail) std::getline(in, line);  // the first line is cut part way
  json records = json::array();
  while (std::getline(in, line)) {
    // A cheap text search spares most lines the JSON parse. It may also match the id in another
    // field, so task_id itself is compared after parsing.
    if (line.empty() || line.front() != '{' || line.find(task_id) == std::string::npos) continue;
    // With exceptions off, a broken line, such as one still being written, gives a discarded
    // value, which is not an object and is skipped below.
    json record = json::parse(line, nullptr, false);
    if (!record.is_object() || record.value("task_id", "") != task_id) continue;
    const std::string level = record.value("level", "");
    if (level != "error" && level != "dpanic" && level != "panic" && level != "fatal") continue;
    record.erase("stacktrace");
    records.push_back(std::move(record));
    // Dropping from the front keeps the latest 20 in log order: of 25 matches, the 6th to the 25th
    // remain.
    if (records.size() > kMost) records.erase(records.begin());
  }
  res.set_header("Cache-Control", "no-store");
  Answer(res, 200, {{"task_id", task_id}, {"records", records}});
}

}  // namespace

const char* const kConsoleUsage =
    "  --s3            HOST:PORT of the S3 server the console reads the package from and stores uploads in\n"
    "                  (keys from S3_ACCESS_KEY and S3_SECRET_KEY)\n"
    "  --bucket        the records store's bucket (default records)\n"
    "  --worker        HOST:PORT of the worker's HTTP port, for its readiness and metrics\n"
    "  --worker-log    the worker's JSON log file; a failed task shows the error records logged for it\n"
    "  --upload-limit  largest upload in bytes (default 2 GiB)\n"
    "  --node-modules  folder holding hls.js (default: what scripts/install-deps.sh installed)\n";

// value() is called only inside a matching branch. It may use up the next argument, so calling it
// for a flag that is not the console's would take that argument from another parser.
bool ParseConsoleFlag(const std::string& flag, const std::function<std::string()>& value, ConsoleOptions* o) {
  if (flag == "--s3") {
    o->s3_endpoint = value();
    // getenv returns null for an unset variable, and a std::string must not be assigned from null.
    const char* access = std::getenv("S3_ACCESS_KEY");
    const char* secret = std::getenv("S3_SECRET_KEY");
    o->s3_access_key = access ? access : "";
    o->s3_secret_key = secret ? secret : "";
  } else if (flag == "--bucket") {
    o->bucket = value();
  } else if (flag == "--worker") {
    o->worker = value();
  } else if (flag == "--worker-log") {
    o->worker_log = value();
  } else if (flag == "--upload-limit") {
    // Text that is not a number becomes 0, which NewConsole refuses along with negative limits.
    o->upload_limit = std::atoll(value().c_str());
  } else if (flag == "--node-modules") {
    o->node_modules = value();
  } else {
    return false;
  }
  return true;
}

// Wrong addresses and limits are reported here, at start-up, instead of at the first request.
// Without an S3 endpoint the client stays null, and the routes that need it answer 503.
Result<std::shared_ptr<Console>> NewConsole(ConsoleOptions options) {
  auto console = std::make_shared<Console>();
  if (!options.worker.empty())
    if (auto w = LoopbackAddress("worker", options.worker); !w) return Fail(w.error());
  if (!options.s3_endpoint.empty()) {
    if (auto a = LoopbackAddress("S3", options.s3_endpoint); !a) return Fail(a.error());
    auto s3 = S3Client::New("console", options.bucket,
                            {.host = options.s3_endpoint,
                             .access_key = options.s3_access_key,
                             .secret_key = options.s3_secret_key,
                             .connect_timeout = std::chrono::seconds(2)});
    if (!s3) return Fail(Error::Wrap("console S3 client", s3.error()));
    console->s3 = *s3;
  }
  if (options.upload_limit <= 0) return Failf("the upload limit must be positive");
  // Moved last, because the checks and the client's set-up above still read the options.
  console->options = std::move(options);
  return console;
}

// The handlers share ownership of the console but hold State by reference, so the state must
// outlive the server.
void AddConsoleRoutes(httplib::Server& svr, State& state, std::shared_ptr<Console> console) {
  // Builds a handler for one fixed text. The view's storage must last as long as the server, and
  // no-store makes a reload show the text of the program now running.
  auto page = [](std::string_view body, const char* type) {
    return [body, type](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(body.data(), body.size(), type);
    };
  };
  // Relative links resolve against the last slash of the address: from /console, "console.js"
  // would mean /console.js; from /console/ it means /console/console.js.
  svr.Get("/console", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/console/"); });
  svr.Get("/console/", page(kConsoleIndexHtml, "text/html; charset=utf-8"));
  svr.Get("/console/console.js", page(kConsoleJs, "text/javascript; charset=utf-8"));
  svr.Get("/console/console.css", page(kConsoleCss, "text/css; charset=utf-8"));
  svr.Get("/console/hls.js", [console](const httplib::Request&, httplib::Response& res) {
    std::string path = console->options.node_modules + "/hls.js/dist/hls.min.js";
    if (!fs::is_regular_file(path))
      return Refuse(res, 404, "hls.js is not installed at " + path + ": run scripts/install-deps.sh");
    res.set_content(FileText(path), "text/javascript; charset=utf-8");
  });
  svr.Get("/console/config", [console](const httplib::Request&, httplib::Response& res) {
    json renditions = json::array();  // the file data's status keys, in its order
    for (const auto& [profile, key] : kRenditionStatusKeys) renditions.push_back({{"key", key}, {"profile", profile}});
    Answer(res, 200,
           {{"s3", console->s3 != nullptr},
            {"bucket", console->options.bucket},
            {"worker", console->options.worker},
            {"upload_limit", console->options.upload_limit},
            {"player", fs::is_regular_file(console->options.node_modules + "/hls.js/dist/hls.min.js")},
            {"renditions", renditions}});
  });
  // The group takes slashes too, so /console/s3/uploads/x/video.mp4 asks for the key
  // "uploads/x/video.mp4".
  svr.Get(R"(/console/s3/(.+))", [console](const httplib::Request& req, httplib::Response& res) {
    ServeObject(*console, req.matches[1], res);
  });
  svr.Get("/console/objects", [console](const httplib::Request& req, httplib::Response& res) {
    ServeObjectList(*console, req.get_param_value("prefix"), res);
  });
  svr.Get("/console/worker/ready", [console](const httplib::Request&, httplib::Response& res) {
    ProxyWorker(*console, "/api/v1/ready", res);
  });
  svr.Get("/console/worker/metrics", [console](const httplib::Request&, httplib::Response& res) {
    ProxyWorker(*console, "/metrics", res);
  });
  svr.Get(R"(/console/tasks/([0-9a-fA-F-]{36})/log)", [console](const httplib::Request& req, httplib::Response& res) {
    ServeTaskLog(*console, req.matches[1], res);
  });
  // The overload with a ContentReader leaves the body unread when the handler starts; that is what
  // lets Upload refuse by length and stream the rest to disk.
  svr.Post("/console/upload", [console, &state](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) { Upload(*console, state, req, res, reader); });
  // Sits at the root rather than under /console/, so the strict UUID shape is what keeps it from
  // catching other addresses.
  svr.Get(R"(/([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})/enc\.key)",
          [&state](const httplib::Request& req, httplib::Response& res) { ServeHlsKey(state, req.matches[1], res); });
}

}  // namespace castrel::devstack
