#include "app_tracker/helper_protocol.hpp"

#include "platform/base/json.hpp"
#include "platform/base/utf8.hpp"

namespace kelvaro::app_tracker {
namespace {

Result<json::Json> parse_object(std::string_view line) {
  auto parsed = json::parse_strict(utf8::trim_unicode_space(line));
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("not a JSON object");
  return parsed;
}

}  // namespace

std::string to_line(const HelperRequest& request) {
  json::OrderedJson j;
  j["v"] = request.v;
  j["request"] = request.request;
  return json::dump(j) + "\n";
}

std::string to_line(const HelperResponse& response) {
  json::OrderedJson j;
  j["v"] = response.v;
  if (response.window) {
    json::OrderedJson w;
    w["app"] = response.window->app;
    w["title"] = response.window->title;
    j["window"] = std::move(w);
  }
  if (response.error) j["error"] = *response.error;
  if (response.url) j["url"] = *response.url;
  return json::dump(j) + "\n";
}

Result<HelperRequest> parse_request(std::string_view line) {
  auto obj = parse_object(line);
  if (!obj) return fail(obj.error());
  HelperRequest r;
  auto v = json::req_u32(*obj, "v");
  if (!v) return fail(v.error());
  r.v = *v;
  auto request = json::req_string(*obj, "request");
  if (!request) return fail(request.error());
  r.request = std::move(*request);
  return r;
}

Result<HelperResponse> parse_response(std::string_view line) {
  auto obj = parse_object(line);
  if (!obj) return fail(obj.error());
  HelperResponse r;
  auto v = json::req_u32(*obj, "v");
  if (!v) return fail(v.error());
  r.v = *v;
  if (auto it = obj->find("window"); it != obj->end() && !it->is_null()) {
    if (!it->is_object()) return fail("field `window` is not an object");
    auto app = json::req_string(*it, "app");
    if (!app) return fail(app.error());
    auto title = json::req_string(*it, "title");
    if (!title) return fail(title.error());
    r.window = HelperWindow{std::move(*app), std::move(*title)};
  }
  auto error = json::opt_string(*obj, "error");
  if (!error) return fail(error.error());
  r.error = std::move(*error);
  auto url = json::opt_string(*obj, "url");
  if (!url) return fail(url.error());
  r.url = std::move(*url);
  return r;
}

const std::string& sample_request_line() {
  static const std::string line = to_line(HelperRequest{});
  return line;
}

}  // namespace kelvaro::app_tracker
