// The local peer stack as its users meet it: the castrel-devstack program,
// its HTTP control interface, and the worker's own clients against it.
#include <gtest/gtest.h>
#include <httplib.h>

#include "kafka/kafka.h"
#include "peers/clients.h"
#include "test_support/kafka_reader.h"
#include "test_support/peer_stack.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using devstack::json;
using namespace std::chrono_literals;

// Sent as text in the JSON bodies and parsed into a Uuid for the client calls, so it must stay a
// well-formed UUID.
constexpr const char* kRecord = "22222222-2222-4222-8222-222222222222";

// Each test gets its own stack, so tasks, records, faults and the call log do not carry over.
// Tests set up and inspect state over HTTP through Send, and act on the same stack through the
// worker's clients.
class DevstackControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = testing::StartPeerStack();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use stack_ and
    // http_ without checking them.
    ASSERT_TRUE(stack_);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", stack_->control_port());
  }

  // Any verb other than GET and DELETE is sent as a POST, and the body is used for POST alone, so
  // the other calls pass nullptr. A wrong status is recorded but the reply is still returned.
  json Send(const std::string& verb, const std::string& path, const json& body, int want) {
    auto res = verb == "GET"      ? http_->Get(path.c_str())
               : verb == "DELETE" ? http_->Delete(path.c_str())
                                  : http_->Post(path.c_str(), body.dump(), "application/json");
    EXPECT_TRUE(res) << path;
    // EXPECT does not stop the function, so without this return a failed connection would be
    // dereferenced below.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, want) << verb << " " << path << ": " << res->body;
    // With exceptions turned off, a reply that is not JSON gives a discarded value instead of
    // throwing.
    return json::parse(res->body, nullptr, false);
  }

  // Declared before the HTTP client so that it is destroyed after it.
  std::unique_ptr<devstack::Devstack> stack_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(DevstackControlTest, AnEnqueuedTaskIsFetchedReportedAndReadBack) {
  json task = Send("POST", "/tasks",
                   {{"task_type", "convert_task"}, {"record_id", kRecord}, {"metadata", {{"record_id", kRecord}}}}, 201);
  std::string id = task["id"];
  EXPECT_EQ(task["status"], "job_ready");

  auto ts = *NewTaskServiceClient(testing::PeerEntry(*stack_), nullptr);
  // One five-second deadline covers both the fetch and the status update.
  Context ctx = Context::Background().WithTimeout(5s);
  auto fetched = ts->FetchCustomTask(ctx);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->id.str(), id);
  EXPECT_EQ(json::parse(fetched->metadata)["record_id"], kRecord);
  // An Error that tests false means success, so this expects the update to be accepted.
  EXPECT_FALSE(ts->UpdateTaskStatusToError(ctx, fetched->id, "S3 error: boom"));

  json after = Send("GET", "/tasks/" + id, nullptr, 200);
  EXPECT_EQ(after["status"], "job_error");
  EXPECT_EQ(after["error"], "S3 error: boom");
  // The method filter matters: the status update was a call too, yet one entry is expected.
  json calls = Send("GET", "/calls?method=FetchCustomTask", nullptr, 200)["calls"];
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["request"]["task_type"], "convert_task");
  EXPECT_EQ(calls[0]["code"], "OK");
  // One call followed the fetch, the status update. A count of 1 therefore means that since leaves
  // out the call whose number it is given.
  EXPECT_EQ(Send("GET", "/calls?since=" + std::to_string(calls[0]["seq"].get<int>()), nullptr, 200)["calls"].size(),
            1u);
  Send("GET", "/tasks/00000000-0000-0000-0000-000000000000", nullptr, 404);
}

TEST_F(DevstackControlTest, SeededRecordsAndFilesAndInjectedFaults) {
  Send("POST", "/seed", {{"records", {{{"record_id", kRecord}, {"s3_id", "main"}}}}}, 200);
  json file = Send("POST", "/record-files", {{"record_id", kRecord}, {"file_data", {{"s3_id", "main"}}}}, 201);
  // The reply to the POST is compared whole, so the stored file must read back with the same
  // fields and values.
  EXPECT_EQ(Send("GET", std::string("/records/") + kRecord + "/file", nullptr, 200), file);
  EXPECT_EQ(Send("GET", std::string("/records/") + kRecord, nullptr, 200)["s3_id"], "main");

  auto api = *NewOrvoAPIClient(testing::PeerEntry(*stack_), nullptr);
  Context ctx = Context::Background().WithTimeout(5s);
  // No count is given, and the two GetRecord calls below show that such a fault is used up by one
  // call: the first fails, the second succeeds.
  Send("POST", "/faults", {{"method", "GetRecord"}, {"code", "Unavailable"}, {"message", "maintenance"}}, 201);
  auto rec = api->GetRecord(ctx, *Uuid::Parse(kRecord));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "rpc error: code = Unavailable desc = maintenance");
  EXPECT_TRUE(api->GetRecord(ctx, *Uuid::Parse(kRecord))) << "the fault was for one call";

  // An unknown collection name is refused rather than ignored, so a misspelt seed does not pass
  // unnoticed.
  Send("POST", "/seed", {{"nonsense", json::array()}}, 400);
  // Posted directly because Send always dumps valid JSON.
  auto res = http_->Post("/tasks", "not json", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  Send("POST", "/reset", json::object(), 200);
  // The record seeded at the start was still there before the reset, so an empty list shows that
  // the reset removed it.
  EXPECT_TRUE(Send("GET", "/records", nullptr, 200).empty());
}

TEST(DevstackProgramTest, PrintsItsPortsAndServesUntilSignalled) {
  // Port 0 lets the system pick free ports, so runs side by side do not collide; the real numbers
  // are read from the output.
  testing::ChildProcess p({.args = {CASTREL_DEVSTACK_BIN, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:0"}, .env = {}, .cwd = ""});
  ASSERT_TRUE(p.WaitForOutput("control listening on http://127.0.0.1:", 20s)) << p.Stderr();
  std::string out = p.Stdout();
  // This relies on the control line being the last one with a colon when the output is taken. stoi
  // stops at the first character that is not a digit, so a line end after the port does no harm.
  int control = std::stoi(out.substr(out.rfind(':') + 1));
  // 28 is the length of the searched text, so parsing starts right at the port; change the two
  // together.
  int grpc_port = std::stoi(out.substr(out.find("grpc listening on 127.0.0.1:") + 28));

  httplib::Client http("127.0.0.1", control);
  auto health = http.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(json::parse(health->body)["grpc"], fmt::format("127.0.0.1:{}", grpc_port));
  // The recognition back ends are up and reachable through the control routes.
  EXPECT_NE(out.find("kafka bootstrap 127.0.0.1:"), std::string::npos) << out;
  auto sfp = http.Get("/sfp");
  ASSERT_TRUE(sfp);
  EXPECT_EQ(sfp->status, 200);
  EXPECT_TRUE(json::parse(sfp->body)["uploads"].empty());

  p.Signal(SIGTERM);
  // An empty result means that the program had not exited within ten seconds, which is checked
  // before its exit code.
  auto rc = p.Wait(10s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
}

// A second stack on ports already in use refuses to start, whichever of its
// ports is taken, rather than sharing them with the first.
TEST(DevstackProgramTest, RefusesPortsInUse) {
  // The back ends are left out because the gRPC and control ports are all this test contends for.
  testing::ChildProcess first({.args = {CASTREL_DEVSTACK_BIN, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:0",
                                        "--no-backends"},
                               .env = {},
                               .cwd = ""});
  ASSERT_TRUE(first.WaitForOutput("control listening on http://127.0.0.1:", 20s)) << first.Stderr();
  const std::string out = first.Stdout();
  // Converting to a number and back drops whatever follows the digits, so the text can be joined
  // into an address.
  const std::string control = std::to_string(std::stoi(out.substr(out.rfind(':') + 1)));
  const std::string grpc_port = std::to_string(std::stoi(out.substr(out.find("grpc listening on 127.0.0.1:") + 28)));
  struct Row {
    std::string listen, control, error;
  };
  // Each row takes one port from the first stack and leaves the other at 0, so the expected
  // message can be tied to the port in use.
  for (const Row& r : {Row{"127.0.0.1:" + grpc_port, "127.0.0.1:0", "cannot serve gRPC"},
                       Row{"127.0.0.1:0", "127.0.0.1:" + control, "cannot serve the control interface"}}) {
    testing::ChildProcess second(
        {.args = {CASTREL_DEVSTACK_BIN, "--listen", r.listen, "--control", r.control, "--no-backends"}, .env = {}, .cwd = ""});
    auto rc = second.Wait(20s);
    // A second stack still running after 20 seconds has wrongly started; it is killed before the
    // assertion ends the test.
    if (!rc) second.Signal(SIGKILL);
    ASSERT_TRUE(rc.has_value()) << r.listen << " " << r.control << " started beside the first";
    EXPECT_NE(*rc, 0);
    EXPECT_NE(second.Stderr().find(r.error), std::string::npos) << second.Stderr();
  }
  first.Signal(SIGTERM);
  // A timeout becomes -1 and so fails the comparison like any bad exit code.
  EXPECT_EQ(first.Wait(10s).value_or(-1), 0);
}

// The stack's Kafka broker can be taken down and brought back without losing
// what it holds, so that an operator rehearses a broker outage: while it is
// down a write fails within its deadline; once it is up the message written
// before, the topic's partitions and a group's committed offset are all
// there. Each switch changes only when named, and GET /kafka shows both.
TEST(DevstackProgramTest, ABrokerOutageKeepsTopicsMessagesAndOffsets) {
  testing::ChildProcess p({.args = {CASTREL_DEVSTACK_BIN, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:0",
                                    "--kafka-topic", "rehearsal:3"},
                           .env = {},
                           .cwd = ""});
  ASSERT_TRUE(p.WaitForOutput("control listening on http://127.0.0.1:", 20s)) << p.Stderr();
  const std::string out = p.Stdout();
  httplib::Client http("127.0.0.1", std::stoi(out.substr(out.rfind(':') + 1)));
  auto kafka_state = [&] {
    auto res = http.Get("/kafka");
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body, nullptr, false) : json();
  };
  auto faults = [&](const json& body) {
    auto res = http.Post("/kafka/faults", body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << body << ": " << (res ? res->body : "no answer");
  };
  // The broker's address is asked from the control interface, so no port is fixed here.
  const std::string bootstrap = kafka_state()["bootstrap"];

  auto queue = kafka::New({.hosts = {bootstrap}});
  ASSERT_TRUE(queue) << queue.error().message();
  // A batch size of 1 sends each message without waiting for others. The write timeout of two
  // seconds is well inside the ten-second contexts used below.
  auto writer = kafka::Writer::Make(*queue, {.topic = "rehearsal", .batch_size = 1, .batch_timeout = 10ms,
                                             .write_timeout = 2s});
  ASSERT_TRUE(writer) << writer.error().message();
  kafka::Message before;
  before.key = "k";
  before.value = "written before the outage";
  ASSERT_FALSE((*writer)->Write(Context::Background().WithTimeout(10s), before));
  // The partition and offset found here are the reference for the checks after the outage.
  const auto written = testing::ReadAll(bootstrap, "rehearsal", 3, 1);
  ASSERT_EQ(written.size(), 1u);

  // A group's committed offset, read back through a fresh client each time.
  auto group_client = [&] {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", "rehearsal-group", err, sizeof err);
    // On success the new handle takes over conf, so the caller has just the handle to destroy.
    return rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  };
  // Zero or more commits that offset and then reads it back; a negative value skips the commit and
  // reads what the group already has.
  auto committed = [&](int64_t commit) {
    rd_kafka_t* rk = group_client();
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(list, "rehearsal", written[0].partition)->offset = commit;
    // The last argument, 0, makes the commit synchronous, so it is finished before the offset is
    // read back.
    if (commit >= 0) EXPECT_EQ(rd_kafka_commit(rk, list, 0), RD_KAFKA_RESP_ERR_NO_ERROR);
    // This overwrites the offset put in the list above with the committed one, so the value
    // returned is the broker's answer.
    EXPECT_EQ(rd_kafka_committed(rk, list, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
    const int64_t offset = list->elems[0].offset;
    rd_kafka_topic_partition_list_destroy(list);
    rd_kafka_destroy(rk);
    return offset;
  };
  // Kafka commits the position of the next message to read, hence the + 1: after a message at
  // offset 0 the group stands at 1.
  ASSERT_EQ(committed(written[0].offset + 1), written[0].offset + 1);

  // The delay is set before the outage and cleared during it, so both orders are tried.
  faults({{"delay_ms", 5}});
  faults({{"down", true}});
  EXPECT_EQ(kafka_state()["down"], true);
  EXPECT_EQ(kafka_state()["delay_ms"], 5) << "the outage cleared the delay set before it";
  kafka::Message during = before;
  during.value = "written during the outage";
  EXPECT_TRUE((*writer)->Write(Context::Background().WithTimeout(10s), during)) << "a write went through the outage";
  faults({{"delay_ms", 0}});
  EXPECT_EQ(kafka_state()["down"], true) << "setting the delay ended the outage";
  faults({{"down", false}});
  EXPECT_EQ(kafka_state()["down"], false);

  // Passing -1 reads without committing; a commit here would restore the very value being checked.
  EXPECT_EQ(committed(-1), written[0].offset + 1) << "the group's offset was lost";
  const auto after = testing::ReadAll(bootstrap, "rehearsal", 3, 1);
  ASSERT_EQ(after.size(), 1u) << "the message written before the outage was lost";
  // The value tells the surviving message from the one tried during the outage.
  EXPECT_EQ(after[0].value, before.value);
  // The same partition and offset show that the message stayed in place and was not written anew.
  EXPECT_EQ(after[0].partition, written[0].partition);
  EXPECT_EQ(after[0].offset, written[0].offset);
  // The switch must be a JSON boolean, and the string "yes" is refused. It is posted directly
  // because the faults helper expects status 200.
  auto bad = http.Post("/kafka/faults", R"({"down": "yes"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s).value_or(-1), 0);
}

}  // namespace
}  // namespace castrel
