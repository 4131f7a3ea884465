#include "recognition/sfp/sfp.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "crypto/pem.h"
#include "recognition/sfp/unavailable_sfp.h"

namespace castrel {
namespace {

// How often a wait between status queries looks at the stop.
constexpr std::chrono::milliseconds kPauseSlice{100};

// The setting names a PEM file, or is the PEM text itself when no such file
// can be read.
std::string FileOrText(const std::string& setting) {
  std::ifstream in(setting, std::ios::binary);
  if (!in) return setting;
  std::stringstream s;
  s << in.rdbuf();
  return in.bad() ? setting : s.str();
}

class SfpClient final : public SFP {
 public:
  SfpClient(SfpConfig cfg, HttpTls tls, std::shared_ptr<const Logger> logger, SfpOptions options)
      : cfg_(std::move(cfg)),
        tls_(std::move(tls)),
        upload_log_(logger->Named("SFP upload file")),
        status_log_(logger->Named("SFP check status")),
        options_(options) {}

  Error UploadFile(const Context& ctx, const Uuid& request_id, const std::string& local_path) override {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(local_path.c_str(), "rb"), &std::fclose);
    if (!file) {
      Error err = Error::Format("open {}: {}", local_path, std::strerror(errno));
      upload_log_->Error(fmt::format("No such file archive.zip: {}", err.message()));
      return err;
    }
    struct stat st{};
    if (fstat(fileno(file.get()), &st) != 0) {
      Error err = Error::Format("stat {}: {}", local_path, std::strerror(errno));
      upload_log_->Error(fmt::format("Failed to stat file: {}", err.message()));
      return err;
    }
    OutgoingRequest req{"PUT",
                    cfg_.upload_file_url,
                    {"Content-Type: application/octet-stream", "Uuid: " + request_id.str(),
                     "File_name: " + std::filesystem::path(local_path).filename().string(),
                     "File_size: " + std::to_string(st.st_size)},
                    {},
                    file.get(),
                    static_cast<long long>(st.st_size),
                    &tls_,
                    ctx.deadline(),
                    options_.stopping};
    auto answer = DoHttp(req, options_.limits);
    if (!answer) {
      upload_log_->Error(fmt::format("Failed to make request: {}", answer.error().message()));
      return answer.error();
    }
    if (answer->status >= 400) {
      upload_log_->Error(fmt::format("Request status code error: {}", answer->status));
      return Error::Format("Failed to upload file to sfp: {}", answer->status);
    }
    return CheckStatus(ctx, request_id);
  }

  Error CheckStatus(const Context& ctx, const Uuid& request_id) override {
    std::string url = cfg_.status_url;
    if (auto at = url.find("%s"); at != std::string::npos) url.replace(at, 2, request_id.str());
    for (int attempt = 0; attempt < options_.attempts; ++attempt) {
      if (Error e = Pause(ctx)) {
        status_log_->Error(fmt::format("Failed to check status: {}", e.message()));
        return e;
      }
      const auto deadline = ctx.WithTimeout(options_.status_timeout).deadline();
      auto answer = DoHttp({"GET", url, {}, {}, nullptr, 0, &tls_, deadline, options_.stopping}, options_.limits);
      if (!answer) {
        status_log_->Error(fmt::format("Failed to make request: {}", answer.error().message()));
        continue;
      }
      if (answer->status >= 400) {
        status_log_->Error(fmt::format("Response status error: {}", StatusText(answer->status)));
        continue;
      }
      if (answer->body.find("COMPLETED") != std::string::npos) {
        status_log_->Info("sfp file upload completed");
        return {};
      }
    }
    status_log_->Error("Failed to check status");
    return Error::New("SFP status request timeout");
  }

 private:
  // The wait before a status query, cut short by the caller's deadline or
  // the stop.
  Error Pause(const Context& ctx) const {
    const auto until = Context::Clock::now() + options_.poll_period;
    for (;;) {
      if (options_.stopping && options_.stopping()) return Error::New("SFP status wait ended: the worker is stopping");
      if (ctx.Expired()) return Error::New("SFP status wait ended: context deadline exceeded");
      const auto now = Context::Clock::now();
      if (now >= until) return {};
      auto step = std::min<Context::Clock::duration>(until - now, kPauseSlice);
      if (ctx.deadline()) step = std::min<Context::Clock::duration>(step, *ctx.deadline() - now);
      std::this_thread::sleep_for(std::max<Context::Clock::duration>(step, Context::Clock::duration::zero()));
    }
  }

  // "403 Forbidden" style, as a response's status line reads.
  static std::string StatusText(long code) {
    switch (code) {
      case 400: return "400 Bad Request";
      case 401: return "401 Unauthorized";
      case 403: return "403 Forbidden";
      case 404: return "404 Not Found";
      case 500: return "500 Internal Server Error";
      case 502: return "502 Bad Gateway";
      case 503: return "503 Service Unavailable";
      case 504: return "504 Gateway Timeout";
      default: return std::to_string(code);
    }
  }

  const SfpConfig cfg_;
  const HttpTls tls_;
  const std::shared_ptr<const Logger> upload_log_, status_log_;
  const SfpOptions options_;
};

}  // namespace

std::shared_ptr<SFP> InitSFP(const Context&, const Config& cfg, std::shared_ptr<const Logger> logger,
                             SfpOptions options) {
  const SfpConfig& s = cfg.application.sfp;
  HttpTls tls;
  tls.skip_verify = s.ssl_skip_verify;
  if (!s.ssl_ca.empty()) tls.ca_pem = FileOrText(s.ssl_ca);
  if (!s.ssl_cert.empty() && !s.ssl_private_key.empty()) {
    tls.cert_pem = FileOrText(s.ssl_cert);
    tls.key_pem = FileOrText(s.ssl_private_key);
    if (!PemKeyPairMatches(tls.cert_pem, tls.key_pem))
      return NewUnavailableSFP("the SFP client was not made: its certificate and private key do not pair");
  }
  return std::make_shared<SfpClient>(s, std::move(tls), std::move(logger), options);
}

}  // namespace castrel
