/*
 * Runs the start-up checks on transports and on the confinement of media tools against tables of
 * configurations. Each transport case edits a fresh configuration, and the findings are compared
 * as whole lists, so wording, order and number all count. The same findings must then come back
 * through ConfigurationWarnings and RefuseWeakTransports. The confinement cases change the PATH of
 * the test process around each call to hide or show bwrap, so the original value is saved first
 * and put back before anything is checked.
 */
#include "runtime/preflight.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace castrel {
namespace {

using Texts = std::vector<std::string>;

// All off by default, so a case names only the flags it turns on; designated initializers must
// keep this order of declaration.
struct KafkaFlags {
  bool tls = false, skip_verify = false, sasl = false, allow_plaintext = false;
};
KafkaConfig Kafka(const std::string& host, KafkaFlags f) {
  KafkaConfig k;
  k.hosts = {host};
  k.ssl_enabled = f.tls;
  k.ssl_insecure_skip_verify = f.skip_verify;
  k.sasl_enabled = f.sasl;
  k.sasl_allow_plaintext = f.allow_plaintext;
  return k;
}

// Works on a copy, so a case assigns the result back. Both settings matter: the Kafka entries are
// checked only when speech-to-text uses that channel, as the case with Kafka settings but no
// channel shows.
Config WithKafkaChannel(Config c) {
  c.application.speech_to_text_enabled = true;
  c.application.speech_to_text_type = "kafka";
  return c;
}

// Each configuration against the warnings and refusals it must give, word
// for word: a connection that leaves the machine in the clear, a certificate
// check turned off, and SASL without TLS.
TEST(TransportChecks, WarnAboutWeakConnectionsAndRefusePlaintextSasl) {
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    Texts warnings, refusals;
  };
  const Case cases[] = {
      {"nothing configured", [](Config&) {}, {}, {}},
      {"stores on loopback",
       [](Config& c) {
         c.infrastructure.s3["a"].host = "127.0.0.1:9000";
         c.infrastructure.s3["b"].host = "localhost:9000";
         c.infrastructure.s3["c"].host = "[::1]:9000";
         c.infrastructure.s3["d"].host = "127.8.9.10";
       },
       {},
       {}},
      {"a store beyond loopback",
       [](Config& c) {
         c.infrastructure.s3["main"].host = "10.0.0.5:9000";
         // Both stores use TLS on the same host, but only "lax" turns verification off, so three
         // stores give two warnings. "lax" is reported before "main" although "main" was set
         // first.
         for (const char* id : {"tls", "lax"}) {
           c.infrastructure.s3[id].host = "s3.example:443";
           c.infrastructure.s3[id].use_ssl = true;
         }
         c.infrastructure.s3["lax"].insecure_skip_verify = true;
       },
       {"infrastructure.s3.lax.insecureSkipVerify: the certificates of store s3.example:443 are not verified",
        "infrastructure.s3.main: store 10.0.0.5:9000 is reached without TLS (useSSL is off)"},
       {}},
      {"peers",
       [](Config& c) {
         c.services.grpc["task_service"].hosts = {"dns:///tasks.example:50051", "127.0.0.1:50051",
                                                  "unix:/run/peer.sock", "ipv4:127.0.0.1:1"};
         GRPCClient& kms = c.services.grpc["kms_service"];
         kms.hosts = {"[2001:db8::1]:50051"};
         // TLS is on, so this remote peer gets the certificate warning and not the one about a
         // plaintext connection.
         kms.ssl_enabled = kms.ssl_server_insecure_skip_verify = true;
       },
       {"services.grpc.kms_service.ssl.server.insecureSkipVerify: the certificates of peer [2001:db8::1]:50051 are "
        "not verified",
        "services.grpc.task_service: peer dns:///tasks.example:50051 is reached without TLS (ssl.isEnabled is off)"},
       {}},
      {"tracing collector",
       [](Config& c) {
         c.infrastructure.tracing["main"].is_enabled = true;
         c.infrastructure.tracing["main"].host = "otel.example";
       },
       {"infrastructure.tracing.main: collector otel.example is reached without TLS (spans are always exported in "
        "plaintext)"},
       {}},
      {"kafka settings while speech-to-text does not use Kafka",
       [](Config& c) { c.infrastructure.kafka["main"] = Kafka("kafka.example:9092", {.sasl = true}); },
       {},
       {}},
      {"SASL without TLS",
       [](Config& c) {
         // A loopback broker gets no warning about the connection, yet SASL without TLS is still
         // refused: the refusal does not depend on where the broker is.
         c = WithKafkaChannel(c);
         c.infrastructure.kafka["main"] = Kafka("127.0.0.1:9092", {.sasl = true});
       },
       {},
       {"infrastructure.kafka.main: SASL without TLS would send the password readable; turn on ssl.isEnabled, or "
        "set sasl.allowPlaintext where the network is trusted"}},
      {"SASL without TLS, allowed",
       [](Config& c) {
         c = WithKafkaChannel(c);
         // allowPlaintext turns the refusal into a warning, which comes after the one for the
         // remote broker's plaintext connection.
         c.infrastructure.kafka["main"] = Kafka("kafka.example:9092", {.sasl = true, .allow_plaintext = true});
       },
       {"infrastructure.kafka.main: broker kafka.example:9092 is reached without TLS (ssl.isEnabled is off)",
        "infrastructure.kafka.main: the SASL password is sent without TLS (sasl.allowPlaintext is on)"},
       {}},
      {"SASL over TLS that trusts anyone",
       [](Config& c) {
         c = WithKafkaChannel(c);
         c.infrastructure.kafka["main"] =
             Kafka("kafka.example:9093", {.tls = true, .skip_verify = true, .sasl = true});
       },
       {"infrastructure.kafka.main.ssl.insecureSkipVerify: the certificates of broker kafka.example:9093 are not "
        "verified"},
       {}},
      {"kelvo in the clear",
       [](Config& c) {
         c.application.speech_to_text_enabled = true;
         c.application.speech_to_text_type = "kelvo";
         c.application.kelvo_address = "http://kelvo.example:8080";
       },
       {"application.kelvo_address: kelvo http://kelvo.example:8080 is reached without TLS (not https://)"},
       {}},
      {"kelvo over TLS", [](Config& c) {
         c.application.speech_to_text_enabled = true;
         c.application.speech_to_text_type = "kelvo";
         // The upper-case scheme must count as TLS, so the comparison ignores case.
         c.application.kelvo_address = "HTTPS://kelvo.example";
       },
       {},
       {}},
      {"SFP whose TLS flag the scheme overrides",
       [](Config& c) {
         SfpConfig& sfp = c.application.sfp;
         sfp.upload_file_url = "http://127.0.0.1:8080/upload";
         sfp.status_url = "https://sfp.example/status/%s";
         sfp.is_enabled = sfp.ssl_enabled = sfp.ssl_skip_verify = true;
       },
       {"application.sfp.ssl.isEnabled is on, but application.sfp.upload_file_url http://127.0.0.1:8080/upload is "
        "not https://: the URL's scheme decides whether TLS is used",
        "application.sfp.ssl.skipVerify: the certificates of the SFP service are not verified"},
       {}},
      {"SFP in the clear",
       [](Config& c) {
         c.application.sfp.is_enabled = true;
         c.application.sfp.upload_file_url = "http://sfp.example/upload";
       },
       {"application.sfp.upload_file_url: the SFP service at http://sfp.example/upload is reached without TLS (not "
        "https://)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = New();
    c.set(cfg);
    const TransportFindings f = CheckTransports(cfg);
    EXPECT_EQ(f.warnings, c.warnings);
    EXPECT_EQ(f.refusals, c.refusals);
    // Start-up logs the warnings with the others and stops on a refusal.
    const Texts all = ConfigurationWarnings(cfg);
    // Other warnings may come first, so only the tail is compared: with two findings, the last two
    // entries. With none, both ranges are empty.
    EXPECT_EQ(Texts(all.end() - static_cast<long>(f.warnings.size()), all.end()), f.warnings);
    // An error that holds nothing reads as "<nil>"; otherwise the message is the first refusal.
    EXPECT_EQ(RefuseWeakTransports(cfg).message(), c.refusals.empty() ? "<nil>" : c.refusals.front());
  }
}

// The media section against the confinement it gives: the bound always,
// the sandbox where bubblewrap is found and works, a warning or a refusal
// where it is not, by the mode.
TEST(MediaConfinement, FollowsTheModeAndWhetherTheSandboxWorks) {
  // Copied into a string because a later setenv may invalidate the pointer getenv returned.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Worked out while PATH is still the original. An empty lookup result ends the test early, so
  // CheckSandbox runs only on a program that was found; it returns an error when the sandbox does
  // not work.
  const bool works_here = !FindProgramOnPath("bwrap").empty() && !CheckSandbox(FindProgramOnPath("bwrap"));
  struct Case {
    std::string mode;
    bool bwrap_on_path;
    std::string error, warning;  // starts of
    bool sandboxed;
  };
  // An unknown mode is an error even with bwrap on PATH, while "off" gives neither sandbox nor
  // warning.
  const Case cases[] = {
      {"off", true, "", "", false},
      {"auto", false, "", "media tools run without a sandbox (media.sandbox: auto): bwrap (bubblewrap) is not on PATH",
       false},
      {"required", false, "media.sandbox is required, but the sandbox does not work: bwrap (bubblewrap) is not on PATH",
       "", false},
      {"sometimes", true, "media.sandbox is \"sometimes\": it takes auto, required or off", "", false},
      {"auto", true, "", "", true},
      {"required", true, "", "", true},
  };
  for (const auto& c : cases) {
    // The cases that expect no sandbox run on every machine.
    if (c.sandboxed && !works_here) continue;  // needs a working sandbox on this machine
    SCOPED_TRACE(c.mode + (c.bwrap_on_path ? " with bwrap" : " without bwrap"));
    ::setenv("PATH", c.bwrap_on_path ? path.c_str() : "/nonexistent", 1);
    Config cfg;
    cfg.media.sandbox = c.mode;
    cfg.media.memory_limit_mib = 3;
    std::vector<std::string> warnings;
    // PATH is put back right after this call, before the assertions: a failing ASSERT leaves the
    // test at once and would otherwise leave the changed PATH to later tests.
    auto got = MediaConfinement(cfg, warnings);
    ::setenv("PATH", path.c_str(), 1);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      // There is no value to look at after an error, and the checks below dereference it.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // 3 MiB from the configuration becomes 3 << 20 = 3,145,728 bytes, expected with the sandbox
    // off as well.
    EXPECT_EQ(got->address_space, 3u << 20);
    EXPECT_EQ(!got->sandbox.empty(), c.sandboxed);
    EXPECT_EQ(warnings.empty(), c.warning.empty());
    // The EXPECT above does not stop the test, so the list is checked again before its first
    // element is read.
    if (!c.warning.empty() && !warnings.empty()) EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
  }
}

}  // namespace
}  // namespace castrel
