// An empty root with only what Lambda's environment offers a function, for
// running the deployment package chrooted as Lambda runs it: nothing of the
// host's libraries or certificate bundles is in reach there.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Where Amazon Linux keeps its bundle of trusted authorities, and where
// Debian keeps its own (from ca-certificates).
inline constexpr char kAmazonLinuxBundle[] = "/etc/pki/tls/certs/ca-bundle.crt";
inline constexpr char kDebianBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Debian's bundle with the PEM file `caFile` appended: as many authorities
// as a real host trusts (some 145), the test CA among them. Throws
// std::runtime_error when Debian's bundle is missing.
std::string FullBundle(const std::string& caFile);

// Fills the folder `root` (which must exist): `zip` unpacked at /var/task,
// the device nodes null, zero, random and urandom (which needs root), empty
// /tmp and /proc to mount on, a resolver file that names loopback only, and
// `bundle` (PEM text) at Amazon Linux's bundle path and nowhere else.
// Throws std::runtime_error.
void MakeLambdaRoot(const std::filesystem::path& root, const std::string& zip,
                    const std::string& bundle);

}  // namespace testsupport
