#pragma once
// Addresses in application-usage rows: unless full-URL tracking is on, a sampled address is stored as its host.
#include <optional>
#include <string>
#include <string_view>

namespace kelvaro::app_tracker {

// Whether a text is a bare web address ("example.com/path", "localhost:3000"): a known scheme prefix, or a host of
// at least two non-empty labels whose last is two or more ASCII letters, or "localhost"; no white space.
bool looks_like_url(std::string_view text);

// The host of an absolute URL as the WHATWG URL Standard serializes it; none when the text does not parse or the
// URL has no (or an empty) host.
std::optional<std::string> url_host(std::string_view url);

// The address kept when full-URL tracking is off: the host of a URL with a known scheme, or of a bare address read
// as https; none otherwise.
std::optional<std::string> reduce_to_host(std::string_view address);

}  // namespace kelvaro::app_tracker
