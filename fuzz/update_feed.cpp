// The update feed and the minisign reader: a feed body, a public key and a signature over data.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "platform/updater/minisign.hpp"
#include "platform/updater/updater.hpp"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto key_text = in.ConsumeRandomLengthString();
  const auto signature = in.ConsumeRandomLengthString();
  const auto rest = in.ConsumeRemainingBytesAsString();

  if (auto release = updater::parse_feed(rest, "linux-x86_64")) (void)updater::parse_version(release->version);
  (void)updater::parse_version(key_text);
  (void)updater::parse_public_key_base64(key_text);
  auto key = updater::parse_public_key(key_text);
  if (key) (void)updater::verify(*key, rest, signature);
  return 0;
}
