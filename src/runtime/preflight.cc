/*
 * Judges the configuration and the host before the worker takes on work. The connection checks
 * only read the Config: CheckTransports sorts its findings into warnings and refusals,
 * ConfigurationWarnings passes on the former, and RefuseWeakTransports turns the latter into an
 * error. The remaining host checks act on the system itself, by writing a probe file, locking the
 * directory or running programs. MediaConfinement can do either, adding a warning or failing,
 * depending on the configured mode.
 */
#include "runtime/preflight.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "runtime/recognition_table.h"

namespace castrel {

std::vector<std::string> ConfigurationWarnings(const Config& cfg) {
  std::vector<std::string> out;
  if (!cfg.notes.unknown_keys.empty())
    out.push_back(fmt::format("configuration keys this worker does not read (misspelt, or meant for another "
                              "service): {}",
                              fmt::join(cfg.notes.unknown_keys, ", ")));
  if (!cfg.notes.unitless_durations.empty())
    out.push_back(fmt::format("durations without a unit are read as nanoseconds: {}",
                              fmt::join(cfg.notes.unitless_durations, ", ")));
  if (cfg.application.max_tasks_processing_count < 1)
    out.push_back(fmt::format("application.max_tasks_processing_count is {}: the worker never takes a task",
                              cfg.application.max_tasks_processing_count));
  // Refusals are left out here; a caller that wants them enforced must also call
  // RefuseWeakTransports.
  for (auto& w : CheckTransports(cfg).warnings) out.push_back(std::move(w));
  return out;
}

namespace {

// The host of an address as the configuration writes one: "host:port",
// "[v6]:port", a URL, or a gRPC target ("dns:///host:port", "ipv4:a.b.c.d:port").
std::string HostOf(std::string_view a) {
  if (const size_t scheme = a.find("://"); scheme != std::string_view::npos) {
    a.remove_prefix(scheme + 3);
    // Without this, "/host:53" would be cut at its leading slash below and leave an empty host.
    if (a.starts_with('/')) a.remove_prefix(1);  // "dns:///host": no authority
  } else {
    for (std::string_view p : {"dns:", "ipv4:", "ipv6:"})
      if (a.starts_with(p)) a.remove_prefix(p.size());
  }
  a = a.substr(0, a.find('/'));
  if (const size_t at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  // "[::1]:80" gives "::1". Letter case is kept, which inet_pton accepts in hexadecimal digits.
  if (a.starts_with('[')) return std::string(a.substr(1, a.find(']') - 1));
  // One colon separates the port; more make a bare IPv6 address.
  const size_t colon = a.find(':');
  if (colon != std::string_view::npos && a.find(':', colon + 1) == std::string_view::npos) a = a.substr(0, colon);
  return AsciiLower(a);
}

// Works on the text alone and resolves no names, so a name that merely maps to a loopback address
// counts as remote. Unix sockets count as loopback, since their traffic stays on the machine.
bool IsLoopback(std::string_view address) {
  if (address.starts_with("unix:") || address.starts_with("unix-abstract:")) return true;
  const std::string host = HostOf(address);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  return false;
}

bool IsHttps(std::string_view url) { return AsciiLower(url.substr(0, 8)) == "https://"; }

}  // namespace

TransportFindings CheckTransports(const Config& cfg) {
  TransportFindings f;
  // An empty address is passed over, so an unset connection adds no finding here.
  auto clear = [&](const std::string& key, std::string_view what, const std::string& address,
                   std::string_view why) {
    if (!address.empty() && !IsLoopback(address))
      f.warnings.push_back(fmt::format("{}: {} {} is reached without TLS ({})", key, what, address, why));
  };
  auto unverified = [&](const std::string& key, std::string_view whose) {
    f.warnings.push_back(fmt::format("{}: the certificates of {} are not verified", key, whose));
  };

  // Hosts behind one TLS switch and one certificate-check switch.
  struct Switch {
    std::string_view key;
    bool on;
  };
  // With TLS off, each host beyond loopback gets its own warning and skip_verify is ignored, as
  // there is no certificate to check. With TLS on, skip_verify gives one warning naming the hosts
  // together, loopback ones included.
  auto endpoints = [&](const std::string& key, std::string_view what, const std::vector<std::string>& hosts,
                       Switch tls, Switch skip_verify) {
    for (const auto& host : hosts)
      if (!tls.on) clear(key, what, host, fmt::format("{} is off", tls.key));
    if (tls.on && skip_verify.on)
      unverified(fmt::format("{}.{}", key, skip_verify.key), fmt::format("{} {}", what, fmt::join(hosts, ", ")));
  };

  for (const auto& [id, s3] : cfg.infrastructure.s3)
    endpoints("infrastructure.s3." + id, "store", {s3.host}, {"useSSL", s3.use_ssl},
              {"insecureSkipVerify", s3.insecure_skip_verify});
  for (const auto& [name, g] : cfg.services.grpc)
    endpoints("services.grpc." + name, "peer", g.hosts, {"ssl.isEnabled", g.ssl_enabled},
              {"ssl.server.insecureSkipVerify", g.ssl_server_insecure_skip_verify});
  // Only the tracing entry named "main" is looked at; others are passed over.
  if (auto t = cfg.infrastructure.tracing.find("main"); t != cfg.infrastructure.tracing.end() && t->second.is_enabled)
    clear("infrastructure.tracing.main", "collector", t->second.host, "spans are always exported in plaintext");

  const Application& app = cfg.application;
  if (app.speech_to_text_enabled && app.speech_to_text_type == "kafka") {
    for (const auto& [name, k] : cfg.infrastructure.kafka) {
      const std::string key = "infrastructure.kafka." + name;
      endpoints(key, "broker", k.hosts, {"ssl.isEnabled", k.ssl_enabled},
                {"ssl.insecureSkipVerify", k.ssl_insecure_skip_verify});
      // Loopback brokers are not exempt here, unlike in clear: SASL without TLS ends as a warning
      // or a refusal wherever the broker is.
      if (!k.sasl_enabled || k.ssl_enabled) continue;
      if (k.sasl_allow_plaintext)
        f.warnings.push_back(fmt::format("{}: the SASL password is sent without TLS (sasl.allowPlaintext is on)", key));
      else
        f.refusals.push_back(fmt::format("{}: SASL without TLS would send the password readable; turn on "
                                         "ssl.isEnabled, or set sasl.allowPlaintext where the network is trusted",
                                         key));
    }
  }
  if (app.speech_to_text_enabled && app.speech_to_text_type == "kelvo" && !IsHttps(app.kelvo_address))
    clear("application.kelvo_address", "kelvo", app.kelvo_address, "not https://");
  if (app.sfp.is_enabled) {
    bool any_https = false;
    for (const auto& [key, url] : {std::pair{"application.sfp.upload_file_url", &app.sfp.upload_file_url},
                                   std::pair{"application.sfp.status_url", &app.sfp.status_url}}) {
      // Gathered over both URLs before the loop can skip one, for the certificate check after it.
      any_https = any_https || IsHttps(*url);
      if (IsHttps(*url)) continue;
      clear(key, "the SFP service at", *url, "not https://");
      // The flag promises TLS the client never reads it for: the scheme decides.
      if (app.sfp.ssl_enabled)
        f.warnings.push_back(fmt::format("application.sfp.ssl.isEnabled is on, but {} {} is not https://: the URL's "
                                         "scheme decides whether TLS is used",
                                         key, *url));
    }
    // One https URL is enough for skipVerify to matter; with none there is no certificate to leave
    // unchecked.
    if (any_https && app.sfp.ssl_skip_verify) unverified("application.sfp.ssl.skipVerify", "the SFP service");
  }
  return f;
}

Error RefuseWeakTransports(const Config& cfg) {
  const auto refusals = CheckTransports(cfg).refusals;
  if (refusals.empty()) return {};
  // The joined text goes in as an argument, so braces in a configured name are not read as format
  // fields.
  return Error::Format("{}", fmt::join(refusals, "; "));
}

Error RefuseUnknownSpeechToTextType(const Config& cfg) {
  const std::string& type = cfg.application.speech_to_text_type;
  // Only an empty type is excused while speech-to-text is off; a non-empty unknown one is refused
  // even then.
  if (type.empty() && !cfg.application.speech_to_text_enabled) return {};
  std::vector<std::string_view> known;
  for (const auto& backend : RecognitionBackends()) {
    if (type == backend.name) return {};
    known.push_back(backend.name);
  }
  return Error::Format("application.speech_to_text_type {:?} names no recognition channel; the known ones are {}",
                       type, fmt::join(known, ", "));
}

Error CheckWorkingDirectory(const std::string& dir) {
  const std::string path = dir.empty() ? "." : dir;
  auto unusable = [&](const std::string& why) {
    return Error::Format("working directory \"{}\" is not usable: {}", path, why);
  };
  if (Error e = MakeDirectories(path)) return unusable(fmt::format("mkdir: {}", e.cause().message()));
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return unusable("not a directory");
  // mkstemp needs the six X's at the end and overwrites them in place, so afterwards probe holds
  // the real name for the unlink.
  std::string probe = JoinPath({path, ".castrel-write-check-XXXXXX"});
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return unusable(fmt::format("create a file: {}", std::strerror(errno)));
  // Creating a file can succeed on a full disk, so two bytes are written as well.
  const bool written = ::write(fd, "ok", 2) == 2;
  // Saved at once, as close and unlink may change errno before the message is built.
  const int write_errno = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!written) return unusable(fmt::format("write a file: {}", std::strerror(write_errno)));
  return {};
}

Result<WorkingDirectoryLock> WorkingDirectoryLock::Take(const std::string& dir, bool exclusive) {
  const std::string path = dir.empty() ? "." : dir;
  // O_CLOEXEC matters to the lock: a flock belongs to the open file description, so a program
  // started with a copy of this descriptor could keep the directory locked after the worker has
  // gone.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failf("working directory \"{}\" cannot be opened to lock it: {}", path, std::strerror(errno));
  // LOCK_NB makes a held lock fail at once instead of waiting. On success the returned object owns
  // fd, and the paths below close it themselves.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return WorkingDirectoryLock(fd, "");
  const int err = errno;
  ::close(fd);
  // Another holder is a failure whatever `exclusive` says; the flag only covers a directory that
  // cannot be locked.
  if (err == EWOULDBLOCK)
    return Failf("working directory \"{}\" is in use by another castrel worker; each worker needs one of its own",
                 path);
  const std::string unlocked = fmt::format("working directory \"{}\" cannot be locked ({})", path, std::strerror(err));
  if (!exclusive)
    return Failf("{}: a second worker on it would take this one's running tasks and results for a crash's "
                 "leftovers; set application.working_directory_exclusive if no other worker uses it",
                 unlocked);
  // The -1 means that no lock is held and leaves the destructor nothing to close.
  return WorkingDirectoryLock(-1, unlocked + ": application.working_directory_exclusive says it is this worker's "
                                             "alone, so what an earlier run left in it is recovered as this "
                                             "worker's");
}

// The source is left with -1, or its destructor would close the descriptor and release the lock
// under the new owner.
WorkingDirectoryLock::WorkingDirectoryLock(WorkingDirectoryLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), unlocked_(std::move(other.unlocked_)) {}

WorkingDirectoryLock::~WorkingDirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

Result<ChildConfinement> MediaConfinement(const Config& cfg, std::vector<std::string>& warnings) {
  const std::string& mode = cfg.media.sandbox;
  if (mode != "auto" && mode != "required" && mode != "off")
    return Failf("media.sandbox is \"{}\": it takes auto, required or off", mode);
  ChildConfinement c;
  // Converts MiB to bytes: 512 shifted by 20 is 536870912. Zero or a negative limit leaves
  // address_space at its default.
  if (cfg.media.memory_limit_mib > 0) c.address_space = static_cast<std::uint64_t>(cfg.media.memory_limit_mib) << 20;
  // Turning the sandbox off still keeps the memory bound set above.
  if (mode == "off") return c;
  const std::string bwrap = FindProgramOnPath("bwrap");
  // An Error tests true when it holds a failure, so !why means the full sandbox works. It keeps
  // the first attempt's reason, which the messages below give even when the second attempt fails
  // too.
  const Error why = bwrap.empty() ? Error::New("bwrap (bubblewrap) is not on PATH") : CheckSandbox(bwrap);
  // A fresh /proc is refused under read-only overmounts of the worker's
  // own; the sandbox then goes without one, which hides other processes
  // just as well.
  if (!why || (!bwrap.empty() && !CheckSandbox(bwrap, false))) {
    c.sandbox = bwrap;
    // True only when the first check passed, so the tools run with the same setting that was
    // tested.
    c.sandbox_proc = !why;
    return c;
  }
  // Past this point the mode is auto, and c goes back without a sandbox but with its memory bound.
  if (mode == "required") return Failf("media.sandbox is required, but the sandbox does not work: {}", why.message());
  warnings.push_back(fmt::format("media tools run without a sandbox (media.sandbox: auto): {}", why.message()));
  return c;
}

Error CheckMediaTools(const Context& ctx) {
  for (const char* tool : {"ffmpeg", "ffprobe", "montage"}) {
    const std::string command = std::string(tool) + " -version";
    CommandResult run = RunCommand(ctx, command, {.collect_output = false});
    if (!run.err) continue;
    std::string why = run.err.message();
    // The end of the tool's error output, when there is some, is added to the reason, as the exit
    // failure alone may not tell what is wrong.
    if (!run.error_tail.empty()) why += ": " + run.error_tail;
    return Error::Format("media tool {} does not run ({}: {}); ffmpeg, ffprobe and montage must be on PATH", tool,
                         command, why);
  }
  return {};
}

}  // namespace castrel
