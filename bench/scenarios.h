// The measured runs: one child process each, against the bench's Runtime
// API stand-in and the local TLS webhook for open.feishu.cn behind a
// CONNECT proxy. Every run checks that it did what it meant to (the
// invocations answered "null", the cards arrived) before its figures count.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/lean_runtime_api.h"
#include "platform/error/error.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_webhook.h"

namespace bench {

// What runs: the function from the build tree or from the unpacked
// package, or a floor program.
struct Subject {
  std::string label;
  std::string program;
  std::string caFile;  // what SSL_CERT_FILE names; empty: it is not set
  std::string root;    // an empty root to run chrooted in (see ChildPlan); empty: the host's
  std::vector<std::string> extraEnv;
};

// The local services every run uses, and a folder for the children's
// output and other files of the run.
struct Rig {
  ~Rig();  // stops the servers, then removes `dir`

  std::string dir;
  std::unique_ptr<testsupport::TestCa> ca;  // null for the RSA chain, made in `dir`
  // PEM files of the trusted authorities: Debian's bundle with the test CA
  // appended (as many as a real host trusts), and the test CA alone.
  std::string fullBundle;
  std::string caAlone;
  // The full bundle as a hashed directory (one file per authority, named by
  // its subject's hash), from which OpenSSL decodes only what a chain names.
  std::string fullBundleDir;
  std::unique_ptr<testsupport::TlsWebhook> webhook;
  // A local Secrets Manager for secretsmanager.us-east-1.amazonaws.com,
  // through the same proxy, holding the bench's key (none for the RSA chain).
  std::unique_ptr<testsupport::TlsWebhook> secrets;
  std::unique_ptr<testsupport::ConnectProxy> proxy;

  // The function's environment, with the Runtime API at `api`: the
  // subject's own settings (which replace the defaults of the same name),
  // and no SSL_CERT_FILE where it names none.
  std::vector<std::string> Environment(const Subject& subject, const std::string& api) const;
};

// The keys of the chain the webhook presents: the test CA's P-256 (the
// test CA is the root), or RSA 2048 for the root and the server, as many
// public authorities issue.
enum class ChainKeys { kP256, kRsa2048 };

platform::Result<std::unique_ptr<Rig>> MakeRig(ChainKeys keys = ChainKeys::kP256);

inline constexpr char kWebhookKey[] = "bench-0123456789abcdef";
inline constexpr char kAlertLevel[] = "4";

// What makes a subject read its key from the local Secrets Manager, with a
// role's credentials.
std::vector<std::string> SecretsManagerEnvironment();

// Exec to the first GET next reaching the Runtime API, in ms.
platform::Result<double> ColdStartMs(Rig& rig, const Subject& subject, const std::string& payload);

struct ColdRun {
  double wallMs = 0;  // exec to the invocation's response posted
  double cpuMs = 0;   // on-CPU time (user + system) of the child until then
  // User + system from wait4 once the child, killed at its response, is
  // gone: the above and the teardown of its exit, which a frozen Lambda
  // process never pays.
  double rusageCpuMs = 0;
  std::int64_t peakKiB = 0;        // VmHWM as the response arrived
  std::vector<std::string> cards;  // bodies the webhook received
};

// One invocation with `payload`; `deliveries` cards must reach the webhook,
// and its response begin with `responsePrefix` ("null": be "null").
platform::Result<ColdRun> ColdDelivery(Rig& rig, const Subject& subject, const std::string& payload,
                                       int deliveries, const std::string& responsePrefix = "null");

struct WarmRun {
  double cpuUs = 0;          // the child's CPU per invocation
  double wallUs = 0;         // per invocation, as the Runtime API saw them
  double serversCpuUs = 0;   // this process's CPU per invocation: the local servers
  std::int64_t peakKiB = 0;  // VmHWM at the end of the run
  int handshakes = 0;        // TLS handshakes the webhook completed
};

// The resident set of one process serving `invocations` of a dropped
// `payload`, each with a trace id of its own, read every `every`
// invocations (from the first) while it waits for the next: flat when a
// warm process keeps nothing of the invocations it served.
struct SoakSample {
  int invocations = 0;  // served before it was read
  std::int64_t residentKiB = 0;
};
platform::Result<std::vector<SoakSample>> Soak(Rig& rig, const Subject& subject,
                                               const std::string& payload, int invocations,
                                               int every);

// `invocations` of `payload` served by one process; the figures cover those
// after the first `warmup`. Each must deliver a card when `delivered`.
platform::Result<WarmRun> Warm(Rig& rig, const Subject& subject, const std::string& payload,
                               int invocations, int warmup, bool delivered);

// The same with each invocation's payload made by `payloadAt`; the cards
// the webhook gets are `webhookCards`.
platform::Result<WarmRun> Warm(Rig& rig, const Subject& subject, const PayloadAt& payloadAt,
                               int invocations, int warmup, int webhookCards);

}  // namespace bench
