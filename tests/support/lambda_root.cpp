#include "tests/support/lambda_root.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/process.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void MakeDevices(const fs::path& root) {
  struct Device {
    const char* name;
    unsigned minor;
  };
  fs::create_directories(root / "dev");
  for (Device device :
       {Device{"null", 3}, Device{"zero", 5}, Device{"random", 8}, Device{"urandom", 9}}) {
    const std::string path = (root / "dev" / device.name).string();
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, device.minor)) != 0) {
      throw std::runtime_error("mknod " + path + " failed");
    }
    ::chmod(path.c_str(), 0666);  // past the umask
  }
}

}  // namespace

std::string FullBundle(const std::string& caFile) {
  if (!fs::exists(kDebianBundle)) {
    throw std::runtime_error(std::string(kDebianBundle) + " is missing (Debian's ca-certificates)");
  }
  std::string bundle = ReadFile(kDebianBundle);
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  return bundle + ReadFile(caFile);
}

void MakeLambdaRoot(const fs::path& root, const std::string& zip, const std::string& bundle) {
  fs::create_directories(root / "var/task");
  auto unzip = Process::Start("/usr/bin/unzip", {"-q", zip, "-d", (root / "var/task").string()},
                              {"PATH=/usr/bin:/bin"})
                   .Wait(std::chrono::seconds(60));
  if (unzip.exitCode != 0) throw std::runtime_error("unzip of " + zip + " failed: " + unzip.err);
  MakeDevices(root);
  fs::create_directories(root / "tmp");
  fs::create_directories(root / "proc");
  // Any name lookup that slipped past the proxy stays on this machine.
  WriteFile(root / "etc/resolv.conf", "nameserver 127.0.0.1\n");
  WriteFile(root / fs::path(kAmazonLinuxBundle).relative_path(), bundle);
}

}  // namespace testsupport
