/*
 * Speaks kelvo's HTTP interface: both requests go through Call, which adds the headers, the
 * context's deadline and the abort hook, then decodes the reply into three texts. Failures come
 * back as errors, and an undecodable reply is marked so that callers can tell it from a failed
 * request.
 */
#include "recognition/kelvo/kelvo_client.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"

namespace castrel {
namespace {

using nlohmann::ordered_json;

const std::vector<std::string> kJsonHeaders = {"Content-Type: application/json", "accept: application/json"};

class KelvoHttpClient final : public KelvoAPI {
 public:
  explicit KelvoHttpClient(KelvoClientOptions o) : o_(std::move(o)) {}

  Result<KelvoAnswer> StartRecognition(const Context& ctx, const Uuid& record_file_id,
                                       const std::string& uri) override {
    // The member record_id carries the id of the record's file. The steps are the same for
    // subtitles and summary tasks.
    ordered_json request = {{"record_id", record_file_id.str()}, {"uri", uri}, {"steps", "ALL"}};
    std::string body;
    try {
      // dump throws on text that is not valid UTF-8; the exception is turned into an error here.
      body = request.dump();
    } catch (const nlohmann::json::exception& e) {
      return Fail(Error::New(e.what()));
    }
    return Call(ctx, {.method = "POST", .url = o_.address + "/ai/start_text_recognising_task", .body = body},
                "detail");
  }

  Result<KelvoAnswer> CheckTask(const Context& ctx, const Uuid& record_file_id, const std::string& step) override {
    return Call(ctx, {.method = "GET", .url = o_.address + fmt::format("/ai/check_task/{}/{}", record_file_id.str(), step)},
                "error");
  }

 private:
  Result<KelvoAnswer> Call(const Context& ctx, OutgoingRequest req, const char* detail) {
    req.headers = kJsonHeaders;
    req.deadline = ctx.deadline();
    req.abort = o_.abort;
    auto answer = DoHttp(req, o_.limits);
    if (!answer) return Fail(answer.error());
    // The third name differs by call, "detail" for a start and "error" for a state query, but its
    // text ends up in the same field of the answer.
    auto fields = DecodeKelvoAnswer(answer->body, {"request_id", "status", detail});
    // KelvoClient::State looks for this cause with Is to word its log line.
    if (!fields) return Fail(Error::WithCause(fields.error().message(), Error::New(kKelvoUndecodable)));
    return KelvoAnswer{(*fields)[0], (*fields)[1], (*fields)[2]};
  }

  KelvoClientOptions o_;
};

}  // namespace

// The output follows the order of `names`, one text for each, which is why Call can index it
// without a check. For example, {"status":"OK"} read for request_id, status and detail gives "",
// "OK", "".
Result<std::vector<std::string>> DecodeKelvoAnswer(const std::string& body, const std::vector<const char*>& names) {
  auto doc = ParseJson(body);
  if (!doc || !doc->is_object()) return Failf("invalid character in kelvo answer {:?}", body.substr(0, 64));
  std::vector<std::string> out;
  for (const char* n : names) {
    auto it = doc->find(n);
    if (it == doc->end() || it->is_null()) {
      out.emplace_back();
    } else if (it->is_string()) {
      out.push_back(it->get<std::string>());
    } else {
      return Failf("json: cannot unmarshal {} into field {} of type string", it->type_name(), n);
    }
  }
  return out;
}

std::shared_ptr<KelvoAPI> NewKelvoClient(KelvoClientOptions options) {
  return std::make_shared<KelvoHttpClient>(std::move(options));
}

}  // namespace castrel
