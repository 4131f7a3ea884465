// The local stack's web console: a page on the control port that shows, live,
// what the worker did through the peers (tasks, records, renditions,
// previews, sprites, the call history), plays the published HLS package and
// takes uploads that become convert tasks.
//
// Besides the page the console serves, on the same origin:
//   /console/s3/<key>     objects of the records store, streamed from the S3
//                         server (which checks signatures, so the browser
//                         cannot read it directly);
//   /<record id>/enc.key  the record's HLS key as the video API holds it, so
//                         the stack's hls_delivery_domain is the control
//                         address itself;
//   /console/worker/...   the worker's readiness and metrics;
//   /console/tasks/<id>/log  the error records the worker logged for one task,
//                         read from the worker's log file (--worker-log), so a
//                         failure can be read without opening the log.
// Every peer it reaches (S3 server, worker) must be on loopback.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace castrel::devstack {

class State;

struct ConsoleOptions {
  std::string s3_endpoint;  // host:port of the S3 server; empty: no package, previews or uploads
  std::string s3_access_key;
  std::string s3_secret_key;
  std::string bucket = "records";  // the records store's bucket ("main" in the worker's configuration)
  std::string worker;              // host:port of the worker's HTTP port; empty: not shown
  std::string worker_log;          // the worker's JSON log file; empty: failures show their error text only
  std::string node_modules;        // folder holding hls.js/dist/hls.min.js
  long long upload_limit = 2LL << 30;
  std::string staging_dir = "/tmp";  // uploads are checked here before they are stored
};

class Console;

// The command-line options of the console, for castrel-devstack's usage text.
extern const char* const kConsoleUsage;

// Takes `flag` when it is one of the console's options (reading its value
// with value()); false for any other flag. S3 keys come from the environment
// (S3_ACCESS_KEY, S3_SECRET_KEY), as the S3 server's env file names them.
bool ParseConsoleFlag(const std::string& flag, const std::function<std::string()>& value, ConsoleOptions* options);

// Checks the options (loopback peers, a usable S3 client) and makes the console.
Result<std::shared_ptr<Console>> NewConsole(ConsoleOptions options);

// Adds the console's routes; call before the control interface's own routes.
void AddConsoleRoutes(httplib::Server& server, State& state, std::shared_ptr<Console> console);

}  // namespace castrel::devstack
