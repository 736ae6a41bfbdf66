#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace fuzzing {

void Broken(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "\nproperty broken: %.*s\n", static_cast<int>(property.size()),
               property.data());
  if (!detail.empty()) {
    constexpr size_t kShown = 2000;  // enough to see the fault, never a flood
    const size_t shown = detail.size() < kShown ? detail.size() : kShown;
    std::fprintf(stderr, "detail: %.*s%s\n", static_cast<int>(shown), detail.data(),
                 shown < detail.size() ? "..." : "");
  }
  std::abort();
}

void SilenceStandardOutput() {
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
    std::perror("cannot send standard output to /dev/null");
    std::abort();
  }
  ::close(null);
}

size_t Utf8SequenceAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // Second-byte ranges per lead byte exclude overlong forms, surrogates and
  // code points above U+10FFFF; later bytes are always 80..BF.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = at + 2; i < at + length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceAt(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string WithReplacements(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceAt(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

bool IsWellFormedTree(const json::Value& root, std::string* why) {
  const auto fail = [&](std::string reason) {
    *why = std::move(reason);
    return false;
  };
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value& value = *pending.back();
    pending.pop_back();
    if (const std::string* text = value.text(); text && !IsValidUtf8(*text)) {
      return fail("text outside UTF-8");
    }
    if (const double* number = value.number(); number && !std::isfinite(*number)) {
      return fail("number not finite");
    }
    if (const json::List* list = value.list()) {
      if (*list == nullptr) return fail("list without a node");
      for (const json::Value& item : (*list)->items) pending.push_back(&item);
    }
    if (const json::Object* object = value.object(); object && *object) {
      const auto& members = (*object)->members;
      for (size_t i = 0; i < members.size(); ++i) {
        if (!IsValidUtf8(members[i].key)) return fail("key outside UTF-8");
        if (i > 0 && !(members[i - 1].key < members[i].key)) {
          return fail("members not in ascending key order: " + members[i - 1].key + " / " +
                      members[i].key);
        }
        pending.push_back(&members[i].value);
      }
    }
  }
  return true;
}

size_t BracketDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace fuzzing
