/*
 * Reads S3 answer documents in two layers. XmlWalker drives expat over a whole body and turns its
 * events into Start and End calls keyed by the element's path below the root, and each parser
 * supplies a small local handler that copies the texts it wants into a result struct. The
 * callbacks cannot return errors, so the handlers record what they saw, and the parsers check it
 * once the walk is over: first that the XML was well formed, then the root name, then the fields.
 * The root is reported separately and is never part of a path.
 */
#include "storage/s3_xml.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include <expat.h>

namespace castrel {
namespace {

// Collects the text of elements by their path below the root, e.g.
// "Contents/Key", calling back at the end of each element.
class XmlWalker {
 public:
  // Start comes before the element's text is known, so it gets only the path; it does nothing by
  // default because only handlers that open a list entry need it.
  struct Handler {
    virtual ~Handler() = default;
    virtual void Start(const std::string& path) {}
    virtual void End(const std::string& path, const std::string& text) = 0;
  };

  // Handlers may already have received calls when an error turns up late in the body, so callers
  // must look at the returned error before they use what was collected. XML_TRUE marks the body as
  // complete, which makes an empty or cut-off document an error too.
  static Error Parse(std::string_view body, std::string* root, Handler& h) {
    XmlWalker w(root, h);
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (!p) return Error::New("xml: out of memory");
    XML_SetUserData(p, &w);
    XML_SetElementHandler(p, &XmlWalker::OnStart, &XmlWalker::OnEnd);
    XML_SetCharacterDataHandler(p, &XmlWalker::OnText);
    Error err;
    if (XML_Parse(p, body.data(), static_cast<int>(body.size()), XML_TRUE) != XML_STATUS_OK) {
      err = Error::Format("malformed XML at line {}: {}", XML_GetCurrentLineNumber(p),
                          XML_ErrorString(XML_GetErrorCode(p)));
    }
    XML_ParserFree(p);
    return err;
  }

 private:
  XmlWalker(std::string* root, Handler& h) : root_(root), h_(h) {}

  // The parser is created without namespace handling, so names arrive with their prefix: "s3:Key"
  // becomes "Key" here, and handlers can compare plain names.
  static std::string_view Local(const char* name) {
    std::string_view n(name);
    auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
  }
  static void OnStart(void* ud, const char* name, const char**) {
    auto* w = static_cast<XmlWalker*>(ud);
    // The root only sets *root_ and pushes no mark; OnEnd returns early at depth 0 to match, which
    // keeps pushes and pops of marks_ paired.
    if (w->depth_++ == 0) {
      *w->root_ = std::string(Local(name));
      return;
    }
    // The mark is the path length before this element. Inside "Contents", entering Key pushes 8
    // and makes the path "Contents/Key"; OnEnd cuts it back to 8 characters.
    w->marks_.push_back(w->path_.size());
    if (!w->path_.empty()) w->path_.push_back('/');
    w->path_ += Local(name);
    // Drops the text seen so far in the parent, such as the line breaks between elements. An
    // element with children therefore ends with only the text after its last child.
    w->text_.clear();
    w->h_.Start(w->path_);
  }
  static void OnEnd(void* ud, const char*) {
    auto* w = static_cast<XmlWalker*>(ud);
    if (--w->depth_ == 0) return;
    w->h_.End(w->path_, w->text_);
    w->path_.resize(w->marks_.back());
    w->marks_.pop_back();
    w->text_.clear();
  }
  // Expat may deliver one text in several pieces, for instance around an entity such as &amp;, and
  // the pieces are not null-terminated, so each is appended by length.
  static void OnText(void* ud, const char* s, int len) {
    static_cast<XmlWalker*>(ud)->text_.append(s, static_cast<size_t>(len));
  }

  std::string* root_;
  Handler& h_;
  int depth_ = 0;
  std::string path_;
  std::vector<size_t> marks_;
  std::string text_;
};

}  // namespace

Result<std::string> UrlDecodeKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
      continue;
    }
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    unsigned v = 0;
    // Both hex digits must be inside the string: "%41" has size 3 and passes at i = 0, while "%4"
    // has size 2 and is refused.
    if (i + 2 >= s.size()) return Failf("bad escape in {:?}", s);
    auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    // from_chars stops quietly at the first character that is no hex digit, so "%4G" is caught
    // only by the end pointer falling short.
    if (r.ec != std::errc() || r.ptr != s.data() + i + 3) return Failf("bad escape in {:?}", s);
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return out;
}

std::optional<S3ErrorBody> ParseS3Error(std::string_view body) {
  struct H : XmlWalker::Handler {
    S3ErrorBody e;
    void End(const std::string& path, const std::string& text) override {
      if (path == "Code") e.code = text;
      if (path == "Message") e.message = text;
    }
  } h;
  std::string root;
  // Code and Message must sit directly below an Error root, and one of them is enough. Malformed
  // XML gives nullopt rather than an error, so callers can try this on any body.
  if (XmlWalker::Parse(body, &root, h) || root != "Error" || (h.e.code.empty() && h.e.message.empty()))
    return std::nullopt;
  return h.e;
}

Result<ListPage> ParseListPage(std::string_view body) {
  struct H : XmlWalker::Handler {
    ListPage page;
    bool url_encoded = false;
    bool bad_size = false;
    bool has_truncated = false;
    void Start(const std::string& path) override {
      // The entry is opened at the start tag so that the ends of its children, which come before
      // its own end, find it through back().
      if (path == "Contents") page.objects.emplace_back();
    }
    void End(const std::string& path, const std::string& text) override {
      if (path == "IsTruncated") {
        has_truncated = true;
        page.truncated = text == "true";
      } else if (path == "NextContinuationToken") {
        page.next_continuation_token = text;
      } else if (path == "EncodingType") {
        url_encoded = text == "url";
      } else if (path == "Contents/Key") {
        page.objects.back().key = text;
      } else if (path == "Contents/Size") {
        // The whole text must be a number that is not negative: an empty text, "12a" and "-1" all
        // set the flag. An entry with no Size element keeps the default 0.
        auto& size = page.objects.back().size;
        auto r = std::from_chars(text.data(), text.data() + text.size(), size);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || size < 0) bad_size = true;
      } else if (path == "Contents/ETag") {
        page.objects.back().etag = text;
      } else if (path == "Contents/LastModified") {
        page.objects.back().last_modified = text;
      }
    }
  } h;
  std::string root;
  if (auto err = XmlWalker::Parse(body, &root, h)) return Fail(Error::Wrap("list objects", err));
  if (root != "ListBucketResult") return Failf("list objects: unexpected document <{}>", root);
  // Without this check a missing IsTruncated would look like false, and the caller would take the
  // listing as complete.
  if (!h.has_truncated) return Failf("list objects: page without IsTruncated");
  if (h.bad_size) return Failf("list objects: bad object size");
  if (h.page.truncated && h.page.next_continuation_token.empty())
    return Failf("list objects: truncated page without a continuation token");
  // Keys are decoded only after the walk because EncodingType may stand after the entries it
  // applies to.
  for (auto& o : h.page.objects) {
    if (o.key.empty()) return Failf("list objects: entry without a key");
    if (!h.url_encoded) continue;
    auto key = UrlDecodeKey(o.key);
    if (!key) return Fail(Error::Wrap("list objects", key.error()));
    o.key = std::move(*key);
  }
  // The page is a member of h, not a local variable, so without the explicit move it would be
  // copied.
  return std::move(h.page);
}

namespace {

// The text of `field` in a small answer document whose root must be one of
// `roots`; `what` begins every error.
Result<std::string> FieldOf(std::string_view body, std::string_view what,
                            std::initializer_list<std::string_view> roots, std::string_view field) {
  struct H : XmlWalker::Handler {
    std::string_view field;
    std::string text;
    void End(const std::string& path, const std::string& value) override {
      if (path == field) text = value;
    }
  } h;
  // A local struct cannot read the parameters of the function around it, so the field name is
  // handed over here. If the field occurs twice the last one wins; if it is absent the result is
  // an empty string, not an error.
  h.field = field;
  std::string root;
  if (auto err = XmlWalker::Parse(body, &root, h)) return Fail(Error::Wrap(what, err));
  if (std::find(roots.begin(), roots.end(), root) == roots.end())
    return Failf("{}: unexpected document <{}>", what, root);
  return std::move(h.text);
}

}  // namespace

Result<std::string> ParseInitiateMultipart(std::string_view body) {
  auto id = FieldOf(body, "create multipart upload", {"InitiateMultipartUploadResult"}, "UploadId");
  // FieldOf reports a missing field as empty text, which would be useless as an upload id; its own
  // errors pass through unchanged below.
  if (id && id->empty()) return Failf("create multipart upload: no UploadId");
  return id;
}

Result<std::string> ParseCompleteMultipart(std::string_view body) {
  // The error document is tried first, since FieldOf would report it merely as an unexpected root
  // and lose the store's code. When there is no message, the code serves as the text as well.
  if (auto e = ParseS3Error(body))
    return Fail(Error::WithCause(e->message.empty() ? e->code : e->message, Error::New(e->code)));
  // Some stores name the root "...Response"; the content is the same.
  return FieldOf(body, "complete multipart upload",
                 {"CompleteMultipartUploadResult", "CompleteMultipartUploadResponse"}, "ETag");
}

Result<MultipartUploadsPage> ParseMultipartUploads(std::string_view body) {
  struct H : XmlWalker::Handler {
    MultipartUploadsPage page;
    void Start(const std::string& path) override {
      // As in the object listing, the entry must exist before its Key and UploadId end.
      if (path == "Upload") page.uploads.emplace_back();
    }
    void End(const std::string& path, const std::string& text) override {
      if (path == "IsTruncated") page.truncated = text == "true";
      if (path == "NextKeyMarker") page.next_key_marker = text;
      if (path == "NextUploadIdMarker") page.next_upload_id_marker = text;
      if (path == "Upload/Key") page.uploads.back().key = text;
      if (path == "Upload/UploadId") page.uploads.back().upload_id = text;
    }
  } h;
  std::string root;
  if (auto err = XmlWalker::Parse(body, &root, h)) return Fail(Error::Wrap("list multipart uploads", err));
  if (root != "ListMultipartUploadsResult")
    return Failf("list multipart uploads: unexpected document <{}>", root);
  // Either marker is enough to go on; with neither, a caller asking for the next page would begin
  // again at the first.
  if (h.page.truncated && h.page.next_key_marker.empty() && h.page.next_upload_id_marker.empty())
    return Failf("list multipart uploads: truncated page without markers");
  return std::move(h.page);
}

}  // namespace castrel
