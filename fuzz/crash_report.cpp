// The crash-report writer and its scrubber: outside text (a reply, a log line) as the message, an exception, a tag
// and an extra of an event, and the address of the service.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "platform/base/json.hpp"
#include "platform/crash/crash.hpp"
#include "platform/crash/crash_detail.hpp"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto message = in.ConsumeRandomLengthString();
  const auto type = in.ConsumeRandomLengthString();
  const auto value = in.ConsumeRandomLengthString();
  const auto rest = in.ConsumeRemainingBytesAsString();

  (void)crash::scrub_text(message);
  (void)crash::scrub_text(rest);
  auto dsn = crash::parse_dsn(message);

  crash::Event event;
  event.id = "0f5e8f41-8a4b-4c1e-9a5e-6c0b7d2f3a19";
  event.message = message;
  event.exceptions.emplace_back(type, value, std::vector<crash::Frame>{{0x1000, value, type, 0}});
  event.scope.tags[type] = value;
  event.scope.extras["body"] = rest;
  crash::detail::EventContext context{"Kelvaro@1.0.33", "production", "host", json::OrderedJson::object()};
  const auto body = crash::detail::event_json(event, context);
  if (dsn) (void)crash::detail::build_envelope(body, event.id, *dsn, {});
  return 0;
}
