#include "test_ca.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace kelvaro::test {
namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"openssl"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("openssl could not make a test certificate");
  }
}

}  // namespace

CertFiles make_test_ca(const std::filesystem::path& dir, const std::string& name) {
  CertFiles ca{dir / (name + "-ca.pem"), dir / (name + "-ca.key")};
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           ca.key.string(), "-out", ca.cert.string(), "-days", "1", "-subj", "/CN=" + name + " test authority",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  return ca;
}

CertFiles issue_server_cert(const CertFiles& ca, const std::filesystem::path& dir, const std::string& name,
                            const std::string& subject_alt_name) {
  CertFiles out{dir / (name + ".pem"), dir / (name + ".key")};
  const auto csr = dir / (name + ".csr");
  const auto ext = dir / (name + ".ext");
  {
    std::ofstream f(ext);
    f << "subjectAltName=" << subject_alt_name << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           out.key.string(), "-out", csr.string(), "-subj", "/CN=" + name});
  openssl({"x509", "-req", "-in", csr.string(), "-CA", ca.cert.string(), "-CAkey", ca.key.string(), "-CAcreateserial",
           "-out", out.cert.string(), "-days", "1", "-extfile", ext.string()});
  return out;
}

}  // namespace kelvaro::test
