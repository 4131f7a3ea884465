/*
 * Turns one peer's configuration into gRPC channels and holds the conversions that peer replies
 * and requests pass through. NewGrpcChannel first gets credentials from TransportCredentials,
 * which loads the PEM material, checks the client key pair and assembles the roots; the same
 * credentials and arguments then serve one channel per host. At call time Pick chooses among those
 * channels, and its rotation counter is the one piece of state that changes. The status, timestamp
 * and identifier helpers at the end keep no state.
 */
#include "peers/channel.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpc/grpc.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "base/files.h"

namespace castrel {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// PEM material is a path or the PEM text itself: a readable regular file
// wins, anything else is taken as text.
std::string LoadPem(const std::string& value) {
  // Text longer than 4096 bytes is taken as PEM without trying the file system. An empty value
  // stays empty and later parses to no certificates.
  if (value.empty() || value.size() > 4096) return value;
  // Files are read up to 16 MiB. A failed read is not reported here: a mistyped certificate path
  // is parsed as PEM text and shows up as "failed to find any PEM data".
  auto data = ReadSmallFile(value, 16 << 20);
  return data ? *data : value;
}

BioPtr MemBio(const std::string& text) {
  // The BIO reads the string's own memory and makes no copy, so the text must outlive it. Passing
  // a temporary here would leave the BIO with a dangling pointer.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

std::string OpenSslReason() {
  // Takes the earliest error of this thread's OpenSSL queue, then drops the rest so that a later
  // failure is not explained by a stale entry.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!code) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Every certificate in the text, in order; parse trouble ends the list.
std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  auto bio = MemBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x, &X509_free);
  // The loop ends with a failed read, even at the normal end of the text, and that leaves an error
  // queued.
  ERR_clear_error();
  return certs;
}

// Writes parsed certificates back as PEM, so a private key or stray text in the source bundle does
// not get through.
std::string CertificatesPem(const std::vector<X509Ptr>& certs) {
  BioPtr out(BIO_new(BIO_s_mem()), &BIO_free);
  for (const auto& c : certs) PEM_write_bio_X509(out.get(), c.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // The pointer refers to memory owned by the BIO, so the bytes are copied before it is freed on
  // return.
  return std::string(data, static_cast<size_t>(n));
}

struct KeyPair {
  std::string chain_pem;  // certificates only, leaf first
  std::string key_pem;    // one unencrypted private key
};

// Parses the client certificate chain and private key together; the key
// must belong to the first certificate.
Result<KeyPair> ParseKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  auto certs = ReadCertificates(cert_pem);
  if (certs.empty()) return Failf("tls: failed to find any PEM data in certificate input");
  auto bio = MemBio(key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return Failf("tls: failed to find any PEM data in key input");
  }
  // Order matters: a bundle listing the issuer before the leaf fails here, because the key is
  // compared with the issuer's certificate.
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Failf("tls: private key does not match public key");
  }
  BioPtr out(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher writes the key without a passphrase, which is the form the gRPC options take.
  if (PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Failf("tls: failed to encode private key: {}", OpenSslReason());
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return KeyPair{CertificatesPem(certs), std::string(data, static_cast<size_t>(n))};
}

// With TLS on, a valid client pair is required on both paths, including the one that skips
// checking the peer.
Result<std::shared_ptr<grpc::ChannelCredentials>> TransportCredentials(const GRPCClient& cfg) {
  if (!cfg.ssl_enabled) return grpc::InsecureChannelCredentials();

  std::string cert_material = LoadPem(cfg.ssl_client_cert);
  auto pair = ParseKeyPair(cert_material, LoadPem(cfg.ssl_client_private_key));
  if (!pair) return Fail(pair.error());

  // The roots: whatever the client certificate material carries (a bundle
  // with the issuing chain verifies the peer), plus ssl.server.caCert.
  auto roots = ReadCertificates(cert_material);
  if (!cfg.ssl_server_ca_cert.empty())
    for (auto& c : ReadCertificates(LoadPem(cfg.ssl_server_ca_cert))) roots.push_back(std::move(c));
  if (roots.empty()) return Failf("tls: no certificate could be added to the trust pool");
  std::string roots_pem = CertificatesPem(roots);

  if (!cfg.ssl_server_insecure_skip_verify) {
    grpc::SslCredentialsOptions opts;
    // Non-empty roots replace gRPC's default ones, so a peer signed by a public authority is
    // accepted only if that authority is in this list.
    opts.pem_root_certs = roots_pem;
    opts.pem_private_key = pair->key_pem;
    opts.pem_cert_chain = pair->chain_pem;
    return grpc::SslCredentials(opts);
  }

  // Neither the chain nor the host name of the peer is checked.
  using namespace grpc::experimental;
  // Each identity pair takes the private key first and the certificate chain second.
  auto provider = std::make_shared<StaticDataCertificateProvider>(
      roots_pem, std::vector<IdentityKeyCertPair>{{pair->key_pem, pair->chain_pem}});
  TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(provider);
  // The provider's material is used only when watched; without the identity watch the client
  // certificate would not be presented.
  opts.watch_root_certs();
  opts.watch_identity_key_cert_pairs();
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(std::make_shared<NoOpCertificateVerifier>());
  auto creds = TlsCredentials(opts);
  if (!creds) return Failf("tls: the gRPC library refused the TLS settings");
  return creds;
}

}  // namespace

size_t GrpcChannel::Pick() const {
  size_t n = channels_.size();
  // Example with three channels and the counter at 4: start is 1 and the order tried is 1, 2, 0.
  // If only channel 0 is connected it is returned, and if none is, the answer is 1. The modulo
  // needs at least one channel, which Stubs::Call ensures. Relaxed order is enough because the
  // counter guards no other data.
  size_t start = next_.fetch_add(1, std::memory_order_relaxed) % n;
  // A single channel needs no state check, since the call itself makes an idle channel connect.
  if (n == 1) return 0;
  for (size_t i = 0; i < n; ++i) {
    size_t c = (start + i) % n;
    // GetState(true) also starts connecting idle channels, as a balancer
    // connects to every address it knows.
    if (channels_[c]->GetState(true) == GRPC_CHANNEL_READY) return c;
  }
  return start;
}

Result<std::shared_ptr<GrpcChannel>> NewGrpcChannel(const GRPCClient& cfg) {
  auto creds = TransportCredentials(cfg);
  if (!creds) return Fail(creds.error());
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxGrpcAnswerSize);
  args.SetMaxSendMessageSize(kMaxGrpcRequestSize);
  // Zero or a negative time leaves gRPC's own keepalive defaults in place.
  if (cfg.keep_alive_time > Duration::zero()) {
    // The argument is an int, so times beyond 2147483647 ms, about 24.8 days, are capped there.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
                static_cast<int>(std::min<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(cfg.keep_alive_time).count(), INT_MAX)));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);  // a plain server refuses idle pings
  }
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  // Channels keep the order of cfg.hosts, and Stubs builds its stubs in the same order, so an
  // index from Pick fits both lists.
  for (const auto& host : cfg.hosts) channels.push_back(grpc::CreateCustomChannel(host, *creds, args));
  return std::make_shared<GrpcChannel>(std::move(channels));
}

// The spelling is part of the text others compare, such as "Canceled" with one l. An unlisted code
// gives an empty view, which StatusCodeText turns into a number: 42 becomes "Code(42)".
std::string_view StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: break;
  }
  return {};
}

std::string StatusCodeText(grpc::StatusCode code) {
  auto name = StatusCodeName(code);
  return name.empty() ? fmt::format("Code({})", static_cast<int>(code)) : std::string(name);
}

// NOT_FOUND with the message "no task" gives "rpc error: code = NotFound desc = no task".
std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", StatusCodeText(status.error_code()), status.error_message());
}

Time FromTimestamp(const google::protobuf::Timestamp& ts) { return TimeFromUnix(ts.seconds(), ts.nanos()); }

google::protobuf::Timestamp ToTimestamp(Time t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(UnixSeconds(t));
  ts.set_nanos(NanosPastSecond(t));
  return ts;
}

namespace {
// Counts bytes, not characters: 64 bytes pass unchanged, 65 become the first 64 plus "...", and
// the cut may split a UTF-8 character.
std::string Shown(std::string_view text) {
  return text.size() > 64 ? fmt::format("{}...", text.substr(0, 64)) : std::string(text);
}
}  // namespace

Result<Uuid> ParseId(std::string_view field, std::string_view text) {
  if (auto id = Uuid::Parse(text)) return *id;
  // The debug format quotes and escapes the text, so control characters or a split character stay
  // readable in the error.
  return Failf("invalid UUID in {}: {:?}", field, Shown(text));
}

Result<Uuid> ParseRef(std::string_view field, std::string_view text) {
  // Only empty text means "unset"; malformed text still fails in ParseId.
  if (text.empty()) return Uuid();
  return ParseId(field, text);
}

}  // namespace castrel
