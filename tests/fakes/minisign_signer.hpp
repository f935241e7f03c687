#pragma once
// A key pair made by the real minisign tool in a directory of the test's, and signatures made with it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/base/crypto.hpp"

namespace kelvaro::test {

class MinisignSigner {
 public:
  explicit MinisignSigner(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const std::string cmd =
        "minisign -G -W -p '" + (dir_ / "k.pub").string() + "' -s '" + (dir_ / "k.sec").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
  }
  // The public-key file's text, and that text in base64 (the form the build carries).
  std::string pub_file() const { return read(dir_ / "k.pub"); }
  std::string pub_base64() const { return crypto::base64_encode(pub_file()); }
  // The .minisig text for `data`.
  std::string sign(const std::string& data) const {
    const auto file = dir_ / "payload";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << data;
    }
    std::filesystem::remove(dir_ / "payload.minisig");
    const std::string cmd =
        "minisign -S -s '" + (dir_ / "k.sec").string() + "' -m '" + file.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return read(dir_ / "payload.minisig");
  }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

}  // namespace kelvaro::test
