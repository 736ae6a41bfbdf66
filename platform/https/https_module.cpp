// The libcurl side of the HTTPS client, built as a shared module that the
// executable opens on its first request. It owns the one process-wide easy
// handle, whose connection cache keeps the TLS connection to the webhook
// open for the next warm invocation.
//
// Redirects are followed here rather than by libcurl: libcurl follows a
// Location on any 3xx status (and posts the body again after a 300, 304 or
// 305) and keeps every custom header on the GET that replaces a POST; the
// client follows only 301, 302, 303, 307 and 308, to https:// locations
// only, and sends a GET without body or Content-Type.
//
// It also offers HMAC-SHA256, SHA-256 and AES-256-CBC decryption from the
// OpenSSL it carries, so that a caller that signs its requests or checks
// the requests it is sent loads no second copy of libcrypto, and a POST
// with headers of the caller's that libcurl signs with AWS Signature
// Version 4, on the same handle, proxy and trust store.

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/environment/environment.h"
#include "platform/https/ca_index.h"
#include "platform/https/https_client.h"
#include "platform/https/https_module_abi.h"

namespace {

constexpr char kUserAgent[] = "guardduty-feishu/1.0";

// At most 10 requests in all: the first and up to nine redirects.
constexpr int kMaxRequests = 10;

// See https::kConnectTimeout.
constexpr long kConnectTimeoutMs = https::kConnectTimeout.count();

constexpr long kKeepAliveSeconds = 30;

// Certificate bundles of the common distributions, Debian's first; Lambda's
// Amazon Linux has the second. Debian's libcurl has its own path compiled
// in, which is why the choice is made here.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Amazon Linux, RHEL, Fedora
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, BSD layouts
};
constexpr const char* kBundleDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// What the header callback learnt about the latest response of a transfer.
struct ResponseHead {
  long status = 0;
  bool complete = false;  // its header block ended (not counting 1xx blocks)
  bool hasLocation = false;
};

// The request body, handed to libcurl by the read callback.
struct Body {
  const char* data = nullptr;
  size_t size = 0;
  size_t sent = 0;
};

// Where the write callback keeps a response body. One that does not fit
// ends the transfer, or, when the request keeps a cut answer, is kept as
// far as it fits while the rest is read and dropped.
struct ResponseBody {
  char* data = nullptr;
  size_t capacity = 0;
  bool keepCut = false;
  size_t size = 0;
  bool overflowed = false;
  bool cut = false;
};

// Where the TLS contexts of the connections find their trusted authorities.
struct Trust {
  std::unique_ptr<https::CaIndex> bundle;  // null: no bundle, or one that cannot be read
  std::string dir;                         // a hashed directory; empty: none
};

struct Client {
  CURL* curl = nullptr;
  Trust trust;
  Body body;
  ResponseBody responseBody;
  curl_slist* getHeaders = nullptr;
  curl_slist* postHeaders = nullptr;  // getHeaders' fields and a Content-Type
  std::string postContentType;        // the Content-Type in postHeaders
  std::string httpsProxy;             // empty: direct connections
  bool proxySet = false;              // CURLOPT_PROXY currently names httpsProxy
  ResponseHead head;
  char errors[CURL_ERROR_SIZE] = {};
};

struct Shared {
  std::mutex mutex;
  Client* client = nullptr;  // created at the first request, kept for the process
};

Shared& TheShared() {
  static Shared shared;
  return shared;
}

// The first set of two spellings: proxies are configured in either.
std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* value = environment::NonEmpty(name)) return value;
  }
  return {};
}

template <std::size_t N>
const char* FirstExisting(const char* const (&paths)[N]) {
  for (const char* path : paths) {
    if (::access(path, R_OK) == 0) return path;
  }
  return nullptr;
}

// Gives a new TLS context (of the webhook's connection, or of an HTTPS
// proxy's) its trusted authorities: the bundle's index first, as if the
// whole bundle were loaded into the store, then the directory, whose
// lookup decodes a certificate only when a chain names it too.
CURLcode SetUpTrust(CURL*, void* context, void* user) {
  const auto& trust = *static_cast<const Trust*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  if (trust.bundle != nullptr && !https::AddCaIndexLookup(store, *trust.bundle)) {
    return CURLE_OUT_OF_MEMORY;
  }
  if (!trust.dir.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr ||
        X509_LOOKUP_add_dir(lookup, trust.dir.c_str(), X509_FILETYPE_PEM) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}

// SSL_CERT_FILE / SSL_CERT_DIR name the trusted authorities when either is
// set; otherwise the distribution's bundle (or directory) is looked up.
// libcurl itself loads none of them: it would decode the whole bundle at
// the first connection (and again whenever its CA cache expires). Only a
// bundle that cannot be read is left to libcurl, so that the failure is
// reported as it always was.
void SetCertificateAuthorities(Client& client) {
  const char* file = environment::NonEmpty("SSL_CERT_FILE");
  const char* dir = environment::NonEmpty("SSL_CERT_DIR");
  if (file == nullptr && dir == nullptr) {
    file = FirstExisting(kBundleFiles);
    if (file == nullptr) dir = FirstExisting(kBundleDirs);
  }
  if (file != nullptr) client.trust.bundle = https::IndexCaBundle(file);
  if (dir != nullptr) client.trust.dir = dir;
  const char* unreadable = client.trust.bundle == nullptr ? file : nullptr;
  CURL* curl = client.curl;
  for (const CURLoption option : {CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO}) {
    curl_easy_setopt(curl, option, unreadable);
  }
  for (const CURLoption option : {CURLOPT_CAPATH, CURLOPT_PROXY_CAPATH}) {
    curl_easy_setopt(curl, option, nullptr);
  }
  // Each connection verifies with the store set up for it (the index keeps
  // what it decoded), never with a store libcurl cached from another.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &SetUpTrust);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &client.trust);
}

// A body is kept whole or not at all, unless the request asks for a cut
// one: a cut body could read as a shorter answer, or not parse, and either
// would be taken for the service's word, so only a caller that marks it so
// may have one. Returning less than given makes libcurl end the transfer at
// once; a cut answer is read to its end instead, so that its status holds
// and its connection stays usable.
size_t KeepBody(char* data, size_t size, size_t count, void* user) {
  auto& kept = *static_cast<ResponseBody*>(user);
  const size_t length = size * count;
  const size_t room = kept.capacity - kept.size;
  if (length > room) {
    if (!kept.keepCut) {
      kept.overflowed = true;
      return 0;
    }
    kept.cut = true;
  }
  const size_t taken = std::min(length, room);
  if (taken > 0) std::memcpy(kept.data + kept.size, data, taken);
  kept.size += taken;
  return length;
}

// The body goes through a read callback rather than CURLOPT_POSTFIELDS, and
// without a seek callback, for one reason: libcurl silently sends a request
// again when a reused connection dies before any answer, even after the
// request went out. A POST that may have reached the webhook must not be
// sent twice (the chat would show the card twice), so a repeat that needs
// the body again fails for want of a rewind instead. A repeat before any
// byte of the body left is still made.
size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const size_t length = std::min(size * count, body.size - body.sent);
  if (length > 0) std::memcpy(buffer, body.data + body.sent, length);
  body.sent += length;
  return length;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The code of a status line "HTTP/x nnn ...", 0 if it has none.
long ParseStatus(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (const char digit : line.substr(space + 1, 3)) {
    if (digit < '0' || digit > '9') return 0;
    status = status * 10 + (digit - '0');
  }
  return status;
}

// Follows the status line, "Location:" and the blank line that ends each
// header block; everything else is ignored.
size_t TrackHead(char* data, size_t size, size_t count, void* user) {
  auto& head = *static_cast<ResponseHead*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    head = ResponseHead{.status = ParseStatus(line)};
  } else if (StartsWithIgnoringCase(line, "location:")) {
    head.hasLocation = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
  } else if (line == "\r\n" || line == "\n") {
    head.complete = head.status >= 200;
  }
  return size * count;
}

curl_slist* BuildHeaders(const char* contentType) {
  // Empty values remove libcurl's own Accept and Expect: the request
  // carries exactly Host, Content-Type, Content-Length, Accept-Encoding
  // (libcurl's, see SetFixedOptions) and User-Agent.
  curl_slist* list = nullptr;
  for (const char* field : {"Accept:", "Expect:"}) {
    list = curl_slist_append(list, field);
  }
  if (contentType != nullptr) {
    list = curl_slist_append(list, (std::string("Content-Type: ") + contentType).c_str());
  }
  return list;
}

void SetFixedOptions(Client& client) {
  CURL* curl = client.curl;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, client.errors);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);  // it would print the address
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  // Without this libcurl saves and restores the SIGPIPE handler around every
  // transfer (nine system calls per request); SIGPIPE is ignored once for
  // the process instead (CreateClient). Name resolution uses libcurl's
  // threaded resolver, so its time limits hold without signals.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The request target is the address's path exactly as given: dot segments
  // in the key must not move the request to another path of the host.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_AUTOREFERER, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  // "Accept-Encoding: gzip", and a gzip answer is decoded before it is
  // kept: the body is read for what the webhook says, which a compressed
  // text would hide.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 1L);
  // Our header list goes to the webhook only, never into a CONNECT.
  curl_easy_setopt(curl, CURLOPT_HEADEROPT, long{CURLHEADER_SEPARATE});
  // The proxy's answer to CONNECT is no response of the webhook's.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &KeepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &client.responseBody);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &client.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &TrackHead);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &client.head);
  // The proxy variables are read here, once per process, and always set
  // explicitly so that libcurl's own lookup (which also honours
  // ALL_PROXY) never applies.
  client.httpsProxy = EnvAny("HTTPS_PROXY", "https_proxy");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, EnvAny("NO_PROXY", "no_proxy").c_str());
  SetCertificateAuthorities(client);
}

// OpenSSL's initialisation is settled here, before libcurl's or the first
// HMAC asks for its defaults: each step runs once per process, and what runs first holds.
// Left out: openssl.cnf, whose settings would differ from host to host (the
// packaged libcurl never reads it either); the table of every legacy
// cipher by name, which a TLS client never consults (libssl fetches its
// ciphers from the provider; the digests' table stays, certificate
// signatures are checked through it); and the texts of libcrypto's errors
// (a millisecond's quarter at every cold start): libssl's stay, so a
// failed handshake still reads "SSL routines::wrong version number".
void InitialiseOpenssl() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                      nullptr);
}

Client* CreateClient() {
  // A write to a connection the peer has reset must fail, not end the
  // process: TLS writes do not all pass MSG_NOSIGNAL.
  (void)std::signal(SIGPIPE, SIG_IGN);
  InitialiseOpenssl();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  auto* client = new Client();
  client->curl = curl;
  client->getHeaders = BuildHeaders(nullptr);
  SetFixedOptions(*client);
  return client;
}

// The proxy serves HTTPS addresses only; an http:// address (a local
// endpoint of AWS's tools) goes direct.
void ChooseProxy(Client& client, std::string_view url) {
  const bool wanted = !client.httpsProxy.empty() && StartsWithIgnoringCase(url, "https://");
  if (wanted == client.proxySet) return;
  curl_easy_setopt(client.curl, CURLOPT_PROXY, wanted ? client.httpsProxy.c_str() : "");
  client.proxySet = wanted;
}

void KeepResponseBodyIn(Client& client, const HttpsModuleRequest& request) {
  client.responseBody = ResponseBody{.data = request.responseBody,
                                     .capacity = request.responseBodyCapacity,
                                     .keepCut = request.keepCutAnswer != 0};
}

void PreparePost(Client& client, const HttpsModuleRequest& request) {
  if (client.postHeaders == nullptr || client.postContentType != request.contentType) {
    curl_slist_free_all(client.postHeaders);
    client.postHeaders = BuildHeaders(request.contentType);
    client.postContentType = request.contentType;
  }
  CURL* curl = client.curl;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, client.postHeaders);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // Content-Length from the size, so the body is never sent in chunks; the
  // bytes are not copied and may hold anything, NULs included.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.bodySize));
  client.body = Body{.data = request.body, .size = request.bodySize};
  KeepResponseBodyIn(client, request);
}

void SwitchToGet(Client& client) {
  curl_easy_setopt(client.curl, CURLOPT_HTTPHEADER, client.getHeaders);
  curl_easy_setopt(client.curl, CURLOPT_HTTPGET, 1L);
}

bool IsFollowed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int Fail(HttpsModuleOutcome& outcome, std::string_view cause) {
  outcome.status = 0;
  outcome.answerTooLarge = 0;
  outcome.answerCut = 0;
  outcome.postTurnedIntoGetBy = 0;
  const std::size_t length = std::min(cause.size(), sizeof outcome.cause - 1);
  std::memcpy(outcome.cause, cause.data(), length);
  outcome.cause[length] = '\0';
  return 1;
}

// The request's bound on its exchange, at most the webhook's 60 s.
std::chrono::milliseconds ExchangeBound(const HttpsModuleRequest& request) {
  const std::chrono::milliseconds asked(request.exchangeTimeoutMs);
  return asked.count() > 0 ? std::min(https::kExchangeTimeout, asked) : https::kExchangeTimeout;
}

// The exchange's time limit as a failure text: "no final response within 2.5 s".
std::string NoResponseWithin(std::chrono::milliseconds bound) {
  const long timeoutMs = static_cast<long>(bound.count());
  const std::string ms = std::to_string(timeoutMs % 1000 + 1000).substr(1);
  return "no final response within " + std::to_string(timeoutMs / 1000) +
         (timeoutMs % 1000 == 0 ? "" : "." + ms) + " s";
}

// libcurl's failure when a reused connection died before any answer once
// too often: it sends a request again on a fresh connection when the one it
// reused turns out dead, but counts these repeats over the handle's life
// (libcurl 7.88 resets the count only when it gives up, after five), so
// connections that the server closed while idle, one before each of five
// earlier requests, fail a later request that never got a connection of
// its own.
bool GaveUpOnDeadConnections(CURLcode code, const char* errors) {
  return code == CURLE_SEND_ERROR && std::string_view(errors).starts_with("Connection died");
}

// Whether nothing of the request's body left: libcurl then sends the
// request again from its start, as it does on a reused connection that
// died first.
bool NoBodyLeft(CURL* curl) {
  curl_off_t uploaded = 0;
  return curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK && uploaded == 0;
}

// One transfer, with what is left of the exchange's time.
CURLcode PerformOnce(Client& client, std::chrono::milliseconds left) {
  curl_easy_setopt(client.curl, CURLOPT_TIMEOUT_MS, long(left.count()));
  client.head = ResponseHead{};
  client.body.sent = 0;          // a 307 or 308 sends the body again from its start
  client.responseBody.size = 0;  // only the final response's body is kept
  client.responseBody.overflowed = false;
  client.responseBody.cut = false;
  client.errors[0] = '\0';
  return curl_easy_perform(client.curl);
}

std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

// One request on the handle as it is set up. True when a response head
// arrived: a body that breaks off afterwards does not undo the response,
// and what arrived of it is kept; one longer than its capacity fails, or
// is cut when the request says so. When libcurl gave up on dead reused
// connections, the request is made once more on a fresh one while time is
// left, as libcurl would have made it: nothing of an answer came, and
// nothing of the body left unless the request may be sent twice
// (`repeatable`).
bool Perform(Client& client, const HttpsModuleRequest& request, bool repeatable,
             std::chrono::steady_clock::time_point deadline, HttpsModuleOutcome& outcome) {
  const auto left = TimeLeft(deadline);
  if (left.count() <= 0) {
    Fail(outcome, NoResponseWithin(ExchangeBound(request)));
    return false;
  }
  CURLcode code = PerformOnce(client, left);
  if (GaveUpOnDeadConnections(code, client.errors) && (repeatable || NoBodyLeft(client.curl))) {
    if (const auto stillLeft = TimeLeft(deadline); stillLeft.count() > 0) {
      curl_easy_setopt(client.curl, CURLOPT_FRESH_CONNECT, 1L);
      code = PerformOnce(client, stillLeft);
      curl_easy_setopt(client.curl, CURLOPT_FRESH_CONNECT, 0L);
    }
  }
  if (client.responseBody.overflowed) {
    Fail(outcome, "the answer is longer than its bound of " +
                      std::to_string(client.responseBody.capacity) + " bytes");
    outcome.answerTooLarge = 1;
    return false;
  }
  outcome.answerCut = client.responseBody.cut ? 1 : 0;
  if (code == CURLE_OK) {
    curl_easy_getinfo(client.curl, CURLINFO_RESPONSE_CODE, &client.head.status);
    return true;
  }
  if (client.head.complete) return true;
  Fail(outcome, client.errors[0] != '\0' ? client.errors : curl_easy_strerror(code));
  return false;
}

// libcurl reads both forms of Retry-After, a delay in seconds and a date
// (counted from now); a date in the past, like no header, gives 0.
long RetryAfterSeconds(Client& client) {
  curl_off_t seconds = 0;
  if (curl_easy_getinfo(client.curl, CURLINFO_RETRY_AFTER, &seconds) != CURLE_OK || seconds < 0) {
    return 0;
  }
  return seconds > LONG_MAX ? LONG_MAX : long(seconds);
}

// The scheme of `url`, lower-cased, when it has one (RFC 3986: a letter,
// then letters, digits, "+", "-" or "."), at most 16 characters.
std::string SchemeOf(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 16) return {};
  std::string scheme;
  for (const char c : url.substr(0, colon)) {
    const char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    const bool letter = lower >= 'a' && lower <= 'z';
    if (!letter &&
        (scheme.empty() || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return {};
    }
    scheme += lower;
  }
  return scheme;
}

// A redirect may not take the card (and its signature) out of TLS, nor
// past the proxy, which serves HTTPS only. The failure names the scheme
// alone: the rest of the address may hold anything.
std::string RefusedRedirect(long status, std::string_view location) {
  const std::string scheme = SchemeOf(location);
  return "redirect " + std::to_string(status) + " to " +
         (scheme.empty() ? std::string("an address without a scheme") : scheme + "://") +
         " refused: only https:// locations are followed";
}

std::chrono::steady_clock::time_point ExchangeDeadline(const HttpsModuleRequest& request) {
  return std::chrono::steady_clock::now() + ExchangeBound(request);
}

int PostWithRedirects(Client& client, const HttpsModuleRequest& request,
                      HttpsModuleOutcome& outcome) {
  const auto deadline = ExchangeDeadline(request);
  std::string url = request.url;
  PreparePost(client, request);
  long turnedIntoGetBy = 0;  // the redirect that made the POST a GET
  for (int requests = 1;; ++requests) {
    ChooseProxy(client, url);
    curl_easy_setopt(client.curl, CURLOPT_URL, url.c_str());
    // The body may have reached the webhook: it is never sent twice.
    if (!Perform(client, request, false, deadline, outcome)) return 1;
    const long status = client.head.status;
    if (!IsFollowed(status) || !client.head.hasLocation) {
      outcome.status = status;
      outcome.responseBodySize = client.responseBody.size;
      outcome.retryAfterSeconds = RetryAfterSeconds(client);
      outcome.postTurnedIntoGetBy = turnedIntoGetBy;
      return 0;
    }
    if (requests == kMaxRequests) return Fail(outcome, HTTPS_MODULE_TOO_MANY_REDIRECTS);
    const char* next = nullptr;
    if (curl_easy_getinfo(client.curl, CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
        next == nullptr) {
      return Fail(outcome, "redirect " + std::to_string(status) + " to an invalid location");
    }
    if (!StartsWithIgnoringCase(next, "https://")) {
      return Fail(outcome, RefusedRedirect(status, next));
    }
    url = next;
    // 301, 302 and 303 turn a POST into a GET without body; 307 and 308
    // repeat the request as it was.
    if (turnedIntoGetBy == 0 && status <= 303) {
      SwitchToGet(client);
      turnedIntoGetBy = status;
    }
  }
}

// The Content-Type and the caller's headers. No empty "Accept:" or
// "Expect:" here: libcurl's signer signs every listed header, also those
// that only remove one of its own, which then never go out.
curl_slist* BuildSignedHeaders(const char* contentType, const HttpsModuleSigning& signing) {
  curl_slist* list =
      curl_slist_append(nullptr, (std::string("Content-Type: ") + contentType).c_str());
  for (size_t i = 0; i < signing.headerCount; ++i) {
    list = curl_slist_append(list, signing.headers[i]);
  }
  return list;
}

// Back to what the webhook's requests expect: no signature, no
// credentials, the body from the read callback.
void ForgetSigning(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long{CURLAUTH_BASIC});
  curl_easy_setopt(curl, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
}

// libcurl's signer hashes CURLOPT_POSTFIELDS as the payload (a body from
// the read callback would be signed as an empty one), so the body goes in
// whole here.
int PostSigned(Client& client, const HttpsModuleRequest& request, const HttpsModuleSigning& signing,
               HttpsModuleOutcome& outcome) {
  const auto deadline = ExchangeDeadline(request);
  CURL* curl = client.curl;
  curl_slist* headers = BuildSignedHeaders(request.contentType, signing);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.bodySize));
  // libcurl sends the body as for a POST, under the method's name.
  if (signing.method != nullptr) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, signing.method);
  if (signing.awsSigV4 != nullptr) {
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, signing.awsSigV4);
    curl_easy_setopt(curl, CURLOPT_USERNAME, signing.accessKeyId);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, signing.secretAccessKey);
  }
  KeepResponseBodyIn(client, request);
  ChooseProxy(client, request.url);
  curl_easy_setopt(curl, CURLOPT_URL, request.url);
  // A signed request is made to be repeated, as libcurl itself repeats it.
  const bool answered = Perform(client, request, true, deadline, outcome);
  ForgetSigning(curl);
  curl_slist_free_all(headers);
  if (!answered) return 1;
  outcome.status = client.head.status;
  outcome.responseBodySize = client.responseBody.size;
  outcome.retryAfterSeconds = RetryAfterSeconds(client);
  outcome.postTurnedIntoGetBy = 0;
  return 0;
}

// Runs `post` on the process-wide client, made at the first request, under
// the lock that serialises every request.
template <class Post>
int WithClient(HttpsModuleOutcome& outcome, Post&& post) {
  Shared& shared = TheShared();
  std::lock_guard lock(shared.mutex);
  if (shared.client == nullptr) shared.client = CreateClient();
  if (shared.client == nullptr) return Fail(outcome, "cannot initialise libcurl");
  return post(*shared.client);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int https_module_signed_post_v4(
    const HttpsModuleRequest* request, const HttpsModuleSigning* signing,
    HttpsModuleOutcome* outcome) noexcept {
  return WithClient(
      *outcome, [&](Client& client) { return PostSigned(client, *request, *signing, *outcome); });
}

extern "C" __attribute__((visibility("default"))) int https_module_post_v5(
    const HttpsModuleRequest* request, HttpsModuleOutcome* outcome) noexcept {
  return WithClient(*outcome,
                    [&](Client& client) { return PostWithRedirects(client, *request, *outcome); });
}

extern "C" __attribute__((visibility("default"))) int https_module_hmac_sha256_base64_v1(
    const void* key, size_t keySize, const void* message, size_t messageSize,
    char out[HTTPS_MODULE_BASE64_DIGEST_SIZE]) noexcept {
  if (keySize > INT_MAX) return 1;
  // Signing may come before the first request: OpenSSL must not start
  // with its defaults here.
  InitialiseOpenssl();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  // HMAC() takes a non-null message pointer even for an empty message.
  const auto* bytes = messageSize > 0 ? static_cast<const unsigned char*>(message)
                                      : reinterpret_cast<const unsigned char*>("");
  if (HMAC(EVP_sha256(), key, static_cast<int>(keySize), bytes, messageSize, digest, &digestSize) ==
          nullptr ||
      digestSize != 32) {
    return 1;
  }
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, static_cast<int>(digestSize));
  OPENSSL_cleanse(digest, sizeof digest);
  return 0;
}

extern "C" __attribute__((visibility("default"))) int https_module_sha256_v1(
    const void* data, size_t size, unsigned char out[32]) noexcept {
  InitialiseOpenssl();
  unsigned int digestSize = 0;
  const void* bytes = size > 0 ? data : "";
  if (EVP_Digest(bytes, size, out, &digestSize, EVP_sha256(), nullptr) != 1 || digestSize != 32) {
    return 1;
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) int https_module_aes256_cbc_decrypt_v1(
    const unsigned char key[32], const unsigned char iv[16], const void* in, size_t size, void* out,
    size_t* outSize) noexcept {
  if (size == 0 || size % 16 != 0 || size > INT_MAX) return 1;
  InitialiseOpenssl();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) {
    return 1;
  }
  auto* plain = static_cast<unsigned char*>(out);
  int written = 0;
  int last = 0;
  // With its padding checked, the last block's plain bytes come from the
  // final call: the room for `size` bytes holds both.
  if (EVP_DecryptUpdate(context.get(), plain, &written, static_cast<const unsigned char*>(in),
                        static_cast<int>(size)) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain + written, &last) != 1) {
    OPENSSL_cleanse(out, size);
    return 1;
  }
  *outSize = static_cast<size_t>(written) + static_cast<size_t>(last);
  return 0;
}
