// Readiness against the local signature-checking S3 server: a store that is
// up, one that went down within the success cache, and one that is down.
#include <gtest/gtest.h>

#include "storage/store_probe.h"
#include "test_support/http_fixture.h"
#include "storage/s3_client.h"
#include "test_support/s3_server.h"

namespace castrel {
namespace {

using testing::RunningServer;
using testing::S3TestServer;

TEST(ReadinessS3, FollowsTheRealStoreAndItsSuccessCache) {
  auto s3 = S3TestServer::Start({.buckets = {"castrel-ready"}});
  ASSERT_TRUE(s3) << s3.error().message();
  auto client = InitS3Client("records", (*s3)->Config("castrel-ready"));
  ASSERT_TRUE(client) << client.error().message();
  Config cfg = New();
  RunningServer server(cfg, NopLogger(), {std::make_shared<S3StoreProbe>(*client)});

  auto up = server.client().Get("/api/v1/ready");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(up->body, R"({"status":"OK","health":{"S3":true,"errors":[]}})");

  ASSERT_TRUE((*s3)->Stop().ok());
  // Within 10 s of a success the store is not asked again.
  EXPECT_EQ(server.client().Get("/api/v1/ready")->status, 200);

  // A server without that cache sees the store down (a refused connection
  // answers at once; a silent store would at the 3 s probe deadline).
  RunningServer fresh(cfg, NopLogger(), {std::make_shared<S3StoreProbe>(*client)});
  auto t0 = std::chrono::steady_clock::now();
  auto down = fresh.client().Get("/api/v1/ready");
  ASSERT_TRUE(down);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  EXPECT_EQ(down->status, 504);
  EXPECT_EQ(down->body, R"({"status":"FAIL","health":{"S3":false,"errors":["S3: s3 connection failed"]}})");
}

}  // namespace
}  // namespace castrel
