// The connection factory over real loopback gRPC: status texts, address
// lists, peers that are down, and TLS with certificates made by openssl.
#include <gtest/gtest.h>

#include <thread>

#include "peers/channel.h"
#include "peers/clients.h"
#include "test_support/peer_stack.h"
#include "test_support/subprocess.h"
#include "test_support/wait.h"

// gRPC's DNS resolver (c-ares) keeps a few bytes per lookup of a host name
// for the life of the process; that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace castrel {
namespace {

using devstack::json;
using namespace std::chrono_literals;

// Codes print as CamelCase names without underscores, and CANCELLED is spelled with one l. Other
// tests compare whole error texts built this way, so a change to the format breaks them too.
TEST(StatusTextTest, ReadsAsPeersPrintIt) {
  struct Case {
    grpc::StatusCode code;
    const char* text;
  } cases[] = {
      {grpc::StatusCode::UNKNOWN, "rpc error: code = Unknown desc = record not found"},
      {grpc::StatusCode::CANCELLED, "rpc error: code = Canceled desc = record not found"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "rpc error: code = DeadlineExceeded desc = record not found"},
      {grpc::StatusCode::UNAVAILABLE, "rpc error: code = Unavailable desc = record not found"},
      {grpc::StatusCode::UNAUTHENTICATED, "rpc error: code = Unauthenticated desc = record not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(grpc::Status(c.code, "record not found")), c.text);
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::RESOURCE_EXHAUSTED), "ResourceExhausted");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::FAILED_PRECONDITION), "FailedPrecondition");
}

// Protobuf timestamps span years 1-9999; the unset one peers send is year 1.
TEST(TimestampTest, EveryYearConvertsBothWays) {
  struct {
    long long seconds;
    // Nanos count forward even before the epoch: -1 s plus 500,000,000 ns is half a second before
    // 1970 and prints as 23:59:59.5.
    int nanos;
    const char* text;
  } cases[] = {
      {-62'135'596'800, 0, "0001-01-01T00:00:00Z"},
      {-1, 500'000'000, "1969-12-31T23:59:59.5Z"},
      {1'797'397'737, 250'000'000, "2026-12-16T05:08:57.25Z"},
      {253'402'300'799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    google::protobuf::Timestamp ts;
    ts.set_seconds(c.seconds);
    ts.set_nanos(c.nanos);
    // Going through Time and back would expose a type too narrow for the years 1 or 9999, or
    // coarser than a nanosecond.
    const Time t = FromTimestamp(ts);
    EXPECT_EQ(FormatTime(t), c.text);
    EXPECT_EQ(ToTimestamp(t).seconds(), c.seconds) << c.text;
    EXPECT_EQ(ToTimestamp(t).nanos(), c.nanos) << c.text;
  }
  // A default message holds zero seconds and so reads as the epoch, not as year 1.
  EXPECT_EQ(FromTimestamp(google::protobuf::Timestamp()), *ParseTime("1970-01-01T00:00:00Z"));
}

// One cheap call whose server is visible in that server's call history.
Error Ping(OrvoAPI& api, std::chrono::milliseconds timeout = 2000ms) {
  auto r = api.UpdateRecordsOrganization(Context::Background().WithTimeout(timeout));
  // An empty Error tests as false, so callers check for success with ASSERT_FALSE or EXPECT_FALSE.
  // The returned count is dropped.
  return r ? Error() : r.error();
}

size_t Calls(devstack::Devstack& s) { return s.state().Calls("", 0).size(); }

TEST(GrpcChannelTest, CallsRotateOverEveryListedAddress) {
  auto a = testing::StartPeerStack(testing::GrpcOnly());
  auto b = testing::StartPeerStack(testing::GrpcOnly());
  ASSERT_TRUE(a && b);
  GRPCClient cfg;
  // Host names are dialled as written.
  cfg.hosts = {a->grpc_address(), fmt::format("localhost:{}", b->grpc_port())};
  auto api = NewOrvoAPIClient(cfg, nullptr);
  ASSERT_TRUE(api) << api.error().message();

  // Until both are connected a call may go to either; then they alternate.
  for (int i = 0; i < 50 && (Calls(*a) == 0 || Calls(*b) == 0); ++i) ASSERT_FALSE(Ping(**api));
  // The loop stops after 50 calls, so these checks tell a peer that was not reached from an uneven
  // rotation.
  ASSERT_GT(Calls(*a), 0u);
  ASSERT_GT(Calls(*b), 0u);
  // The warm-up may have favoured one peer, so the counts restart from zero before the even split
  // is checked.
  a->state().ClearCalls();
  b->state().ClearCalls();
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(Ping(**api));
  EXPECT_EQ(Calls(*a), 5u);
  EXPECT_EQ(Calls(*b), 5u);
}

TEST(GrpcChannelTest, OneClientServesConcurrentCallers) {
  auto a = testing::StartPeerStack(testing::GrpcOnly());
  auto b = testing::StartPeerStack(testing::GrpcOnly());
  ASSERT_TRUE(a && b);
  GRPCClient cfg;
  cfg.hosts = {a->grpc_address(), b->grpc_address()};
  auto api = *NewOrvoAPIClient(cfg, nullptr);
  std::atomic<int> failures{0};
  {
    // The threads join when the vector leaves this scope, so all calls are over before the totals
    // are read.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t)
      callers.emplace_back([&] {
        for (int i = 0; i < 25; ++i)
          if (Ping(*api, 5000ms)) ++failures;
      });
  }
  EXPECT_EQ(failures.load(), 0);
  // 8 callers making 25 calls each give 200. The sum is checked and not the split, which depends
  // on when each connection comes up.
  EXPECT_EQ(Calls(*a) + Calls(*b), 200u);
}

// A port nothing listens on (the kernel gave it out and it was closed).
int DeadPort() {
  // The stack is destroyed on return, which frees its port. If it could not start, port 1 is used
  // instead.
  auto s = testing::StartPeerStack(testing::GrpcOnly());
  return s ? s->grpc_port() : 1;
}

TEST(GrpcChannelTest, AnAddressThatIsDownIsSkippedOnceTheOthersAreConnected) {
  auto live = testing::StartPeerStack(testing::GrpcOnly());
  ASSERT_TRUE(live);
  GRPCClient cfg;
  // The dead address is listed first, so a client that simply takes the first entry would fail.
  cfg.hosts = {fmt::format("127.0.0.1:{}", DeadPort()), live->grpc_address()};
  auto api = *NewOrvoAPIClient(cfg, nullptr);
  (void)Ping(*api);  // may meet the dead address before any is connected
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(Ping(*api));
}

// Creating the client succeeds without addresses. The failure appears at the call, worded like a
// status from a peer.
TEST(GrpcChannelTest, AnEmptyAddressListFailsEveryCall) {
  auto api = NewOrvoAPIClient(GRPCClient{}, nullptr);
  ASSERT_TRUE(api);
  EXPECT_EQ(Ping(**api).message(), "rpc error: code = Unavailable desc = no addresses configured for this peer");
}

// The same client object must recover once a server appears on its port, without being made anew.
TEST(GrpcChannelTest, APeerDownAtStartUpIsReachedOnceItComesUp) {
  int port = DeadPort();
  GRPCClient cfg;
  cfg.hosts = {fmt::format("127.0.0.1:{}", port)};
  auto api = NewOrvoAPIClient(cfg, nullptr);
  ASSERT_TRUE(api) << "making a client never dials";
  Error err = Ping(**api, 1000ms);
  EXPECT_TRUE(err.message().starts_with("rpc error: code = Unavailable")) << err.message();

  auto options = testing::GrpcOnly();
  options.grpc_listen = fmt::format("127.0.0.1:{}", port);
  auto stack = testing::StartPeerStack(options);
  ASSERT_TRUE(stack);
  // gRPC waits between connection attempts after a failure, so recovery is polled for up to 20 s.
  // Assigning err inside the lambda keeps the latest error for the failure message.
  EXPECT_TRUE(testing::WaitUntil([&] { return !(err = Ping(**api, 1000ms)); }, 20s, 100ms)) << err.message();
}

// ---- TLS -------------------------------------------------------------------

// Two certificate authorities: "trusted" signs the client and the good
// server, "unknown" signs a second server.
class TlsTest : public ::testing::Test {
 protected:
  // The order matters: Issue needs the extension file and both authorities to exist already.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // The clients dial localhost, and the host name check during the handshake needs that name in
    // the server's certificate.
    ext_ = dir_->Write("ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // "-x509" makes the authorities self-signed, and "-nodes" leaves their keys unencrypted so
    // that no passphrase is asked for.
    for (const char* ca : {"trusted", "unknown"})
      Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
           "-subj", std::string("/CN=") + ca, "-keyout", Path(ca, "key"), "-out", Path(ca, "crt")});
    Issue("server", "trusted");
    Issue("client", "trusted");
    Issue("stranger", "unknown");
    // Supplies a valid key that does not belong to the client's certificate, for the mismatch
    // case.
    Issue("other", "trusted");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Path(const std::string& name, const std::string& ext) {
    return dir_->path() + "/" + name + "." + ext;
  }
  static std::string Pem(const std::string& name, const std::string& ext) {
    return testing::ReadFile(Path(name, ext));
  }
  // Waits up to 60 s for openssl. One failure leaves made_ false for the rest of the suite, as
  // later results are and-ed with it, and SetUp then fails the tests.
  static void Run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    testing::ChildProcess p({.args = args, .env = {}, .cwd = dir_->path()});
    auto rc = p.Wait(60s);
    made_ = made_ && rc.has_value() && *rc == 0;
    EXPECT_TRUE(rc.has_value() && *rc == 0) << p.Stderr();
  }
  void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make the certificates"; }
  // Makes a key with a signing request, then has the authority sign it. The extension file belongs
  // to the second step, which decides what the certificate contains.
  static void Issue(const std::string& name, const std::string& ca) {
    Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + name,
         "-keyout", Path(name, "key"), "-out", Path(name, "csr")});
    Run({"x509", "-req", "-in", Path(name, "csr"), "-CA", Path(ca, "crt"), "-CAkey", Path(ca, "key"),
         "-CAcreateserial", "-days", "1", "-extfile", ext_, "-out", Path(name, "crt")});
  }

  // A TLS devstack that requires client certificates of the trusted CA.
  std::unique_ptr<devstack::Devstack> Server(const std::string& name) {
    grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // The server trusts this authority whichever certificate it presents itself. With "stranger"
    // it therefore still accepts the client, and the client's own check is what fails.
    o.pem_root_certs = Pem("trusted", "crt");
    o.pem_key_cert_pairs.push_back({Pem(name, "key"), Pem(name, "crt")});
    auto options = testing::GrpcOnly();
    options.credentials = grpc::SslServerCredentials(o);
    return testing::StartPeerStack(options);
  }

  // The client's entry: its certificate bundled with the trusted CA.
  GRPCClient Client(const devstack::Devstack& server) {
    GRPCClient c;
    c.hosts = {fmt::format("localhost:{}", server.grpc_port())};
    c.ssl_enabled = true;
    // The client's own certificate comes first, as it must match the private key. The authority
    // after it serves as the root for checking the server.
    c.ssl_client_cert = Pem("client", "crt") + Pem("trusted", "crt");
    c.ssl_client_private_key = Pem("client", "key");
    return c;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string ext_;
  static inline bool made_ = true;
};

TEST_F(TlsTest, MutualTlsWithTheChainInTheClientCertificate) {
  auto server = Server("server");
  ASSERT_TRUE(server);
  GRPCClient inline_pem = Client(*server);

  GRPCClient by_path = inline_pem;
  // The certificate and key fields accept a file path as well as the PEM text itself.
  by_path.ssl_client_cert = dir_->Write("bundle.pem", inline_pem.ssl_client_cert);
  by_path.ssl_client_private_key = Path("client", "key");

  // The roots may also come from ssl.server.caCert.
  GRPCClient ca_apart = inline_pem;
  // The authority is no longer in the bundle, so the handshake depends on the separate CA setting.
  ca_apart.ssl_client_cert = Pem("client", "crt");
  ca_apart.ssl_server_ca_cert = Path("trusted", "crt");

  for (const auto& cfg : {inline_pem, by_path, ca_apart}) {
    auto api = NewOrvoAPIClient(cfg, nullptr);
    ASSERT_TRUE(api) << api.error().message();
    EXPECT_FALSE(Ping(**api, 5000ms));
  }
}

TEST_F(TlsTest, AServerOfAnUnknownAuthorityIsAcceptedOnlyWhenVerificationIsSkipped) {
  auto server = Server("stranger");
  ASSERT_TRUE(server);
  GRPCClient cfg = Client(*server);
  auto strict = *NewOrvoAPIClient(cfg, nullptr);
  // Creation succeeded; the rejection shows up in the handshake of the first call, as Unavailable.
  EXPECT_TRUE(Ping(*strict, 5000ms).message().starts_with("rpc error: code = Unavailable")) << "unknown authority";

  // This drops the client's check of the server. The client still presents its own certificate,
  // which the server demands.
  cfg.ssl_server_insecure_skip_verify = true;
  auto lax = *NewOrvoAPIClient(cfg, nullptr);
  EXPECT_FALSE(Ping(*lax, 5000ms));
}

TEST_F(TlsTest, BadKeyMaterialFailsCreation) {
  GRPCClient cfg;
  // Nothing needs to listen here: the key material is checked when the channel is made, before a
  // connection.
  cfg.hosts = {"localhost:1"};
  cfg.ssl_enabled = true;
  struct Case {
    // An unreadable path gives the same error as input without PEM data. The last case pairs two
    // valid halves that do not belong together.
    std::string cert, key, error;
  } cases[] = {
      {"/nonexistent/client.crt", Pem("client", "key"), "tls: failed to find any PEM data in certificate input"},
      {Pem("client", "crt"), "", "tls: failed to find any PEM data in key input"},
      {Pem("client", "crt"), Pem("other", "key"), "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    cfg.ssl_client_cert = c.cert;
    cfg.ssl_client_private_key = c.key;
    auto ch = NewGrpcChannel(cfg);
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().message(), c.error);
    auto client = NewTaskServiceClient(cfg, nullptr);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.error) << "constructors pass the factory's error unchanged";
  }
}

TEST_F(TlsTest, DisabledTlsIgnoresTheKeys) {
  auto plain = testing::StartPeerStack(testing::GrpcOnly());
  ASSERT_TRUE(plain);
  GRPCClient cfg = testing::PeerEntry(*plain);
  // Parsing this text would fail creation, so success shows that the key fields are not read while
  // TLS is off.
  cfg.ssl_client_cert = "garbage";
  cfg.ssl_client_private_key = "garbage";
  auto api = NewOrvoAPIClient(cfg, nullptr);
  ASSERT_TRUE(api);
  EXPECT_FALSE(Ping(**api));
}

}  // namespace
}  // namespace castrel
