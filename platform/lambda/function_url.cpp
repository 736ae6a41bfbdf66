#include "platform/lambda/function_url.h"

#include <array>

#include "platform/base64/base64.h"
#include "platform/json/writer.h"

namespace lambda {
namespace {

// `text` with its ASCII capitals in lower case.
std::string Lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The member `key` of an object, exactly so named, of kind `kind`.
std::optional<json::Cursor> MemberOfKind(json::Cursor object, std::string_view key,
                                         json::Kind kind) {
  std::optional<json::Cursor> found;
  (void)json::ForEachMember(object, [&](std::string_view name, json::Cursor value) -> json::Status {
    if (name == key) found = value.kind() == kind ? std::optional(value) : std::nullopt;
    return {};
  });
  return found;
}

}  // namespace

json::Status Decode(json::Cursor value, FunctionUrlHttp& out) {
  static constexpr std::array kFields{
      json::field<&FunctionUrlHttp::method>("method"),
      json::field<&FunctionUrlHttp::path>("path"),
      json::field<&FunctionUrlHttp::sourceIp>("sourceIp"),
  };
  return json::DecodeRecord(value, out, kFields);
}

json::Status Decode(json::Cursor value, FunctionUrlRequestContext& out) {
  static constexpr std::array kFields{
      json::field<&FunctionUrlRequestContext::requestId>("requestId"),
      json::field<&FunctionUrlRequestContext::http>("http"),
  };
  return json::DecodeRecord(value, out, kFields);
}

json::Status Decode(json::Cursor value, FunctionUrlRequest& out) {
  static constexpr std::array kFields{
      json::field<&FunctionUrlRequest::version>("version"),
      json::field<&FunctionUrlRequest::rawPath>("rawPath"),
      json::field<&FunctionUrlRequest::rawQueryString>("rawQueryString"),
      json::field<&FunctionUrlRequest::headers>("headers"),
      json::field<&FunctionUrlRequest::body>("body"),
      json::field<&FunctionUrlRequest::isBase64Encoded>("isBase64Encoded"),
      json::field<&FunctionUrlRequest::requestContext>("requestContext"),
  };
  return json::DecodeRecord(value, out, kFields);
}

bool IsFunctionUrlRequest(json::Cursor payload) {
  if (payload.kind() != json::Kind::Object) return false;
  const auto version = MemberOfKind(payload, "version", json::Kind::Text);
  if (!version || json::StringOf(*version) != "2.0") return false;
  const auto context = MemberOfKind(payload, "requestContext", json::Kind::Object);
  return context && MemberOfKind(*context, "http", json::Kind::Object).has_value();
}

platform::Result<FunctionUrlRequest> DecodeFunctionUrlRequest(json::Cursor payload) {
  FunctionUrlRequest request;
  if (auto decoded = Decode(payload, request); !decoded) return std::unexpected(decoded.error());
  // Lambda writes the names in lower case; any other writing reads the same.
  std::map<std::string, std::string> headers;
  for (auto& [name, value] : request.headers)
    headers.insert_or_assign(Lowered(name), std::move(value));
  request.headers = std::move(headers);
  if (request.isBase64Encoded) {
    auto body = base64::Decode(request.body);
    if (!body) return platform::Fail("Base64Error", "the request's body is not Base64");
    request.body = std::move(*body);
  }
  return request;
}

std::optional<std::string_view> FindHeader(const FunctionUrlRequest& request,
                                           std::string_view name) {
  const auto found = request.headers.find(Lowered(name));
  if (found == request.headers.end()) return std::nullopt;
  return found->second;
}

std::string FunctionUrlResponse(const HttpAnswer& answer) {
  json::Writer writer;
  writer.BeginObject();
  writer.Key("statusCode");
  writer.Integer(answer.statusCode);
  if (!answer.contentType.empty()) {
    writer.Key("headers");
    writer.BeginObject();
    writer.Key("Content-Type");
    writer.String(answer.contentType);
    writer.EndObject();
  }
  writer.Key("body");
  writer.String(answer.body);
  writer.EndObject();
  return writer.Take();
}

}  // namespace lambda
