// What the webhook's 200 answers say: a refusal with its code and message,
// or nothing to report.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/FeishuAnswer.h"

namespace {

struct Case {
  const char* name;
  std::string body;
  std::optional<std::string> code;  // nullopt: no refusal
  std::string msg = {};
  bool rateLimited = false;
};

TEST(FeishuAnswer, ReadsTheRefusalOfEachForm) {
  const std::string cjk = "\xe5\x85\xb3\xe9\x94\xae\xe8\xaf\x8d";  // three 3-byte characters
  std::string longMsg(199, 'm');
  const Case cases[] = {
      {"success", R"({"code":0,"msg":"success","data":{}})", std::nullopt},
      {"older_success", R"({"StatusCode":0,"StatusMessage":"success"})", std::nullopt},
      {"keywords", R"({"code":19024,"msg":"Key Words Not Found","data":{}})", "19024",
       "Key Words Not Found"},
      {"older_form", R"({"StatusCode":19021,"StatusMessage":"sign match fail"})", "19021",
       "sign match fail"},
      {"code_before_status_code", R"({"StatusCode":0,"code":19022,"msg":"ip not allowed"})",
       "19022", "ip not allowed"},
      // `code` decides when it is there, even when it is no number.
      {"text_code", R"({"code":"19024","StatusCode":5,"StatusMessage":"x"})", std::nullopt},
      {"null_code_is_absent", R"({"code":null,"StatusCode":7,"StatusMessage":"x"})", "7", "x"},
      {"rate_limited", R"({"code":11232,"msg":"frequency limited psm[lark.oapi.robot]"})", "11232",
       "frequency limited psm[lark.oapi.robot]", true},
      {"negative_zero", R"({"code":-0.0})", std::nullopt},
      {"fraction", R"({"code":1.5e1,"msg":"m"})", "15", "m"},
      {"huge", R"({"code":1e400})", "1e400"},
      {"last_duplicate_counts", R"({"code":1,"msg":"a","code":0})", std::nullopt},
      {"no_msg", R"({"code":19001})", "19001", ""},
      {"msg_not_text", R"({"code":19001,"msg":{"x":1}})", "19001", ""},
      {"msg_from_its_own_form", R"({"code":3,"StatusMessage":"other"})", "3", ""},
      {"escapes", R"({"code":9,"msg":"a\nb\u0000c\td\u0085e\u007f"})", "9", "a b c d e "},
      {"forged_log_line", "{\"code\":9,\"msg\":\"x\\r\\n2024/05/06 13:04:05 The message\"}", "9",
       "x  2024/05/06 13:04:05 The message"},
      {"cut_on_a_character", R"({"code":9,"msg":")" + longMsg + cjk + R"("})", "9", longMsg},
      {"cut_at_200", R"({"code":9,"msg":")" + std::string(300, 'z') + R"("})", "9",
       std::string(200, 'z')},
      {"empty", "", std::nullopt},
      {"not_json", "<html>Bad Gateway</html>", std::nullopt},
      {"truncated", R"({"code":19024,"msg":"Key)", std::nullopt},
      {"array", R"([{"code":19024}])", std::nullopt},
      {"nested_code_only", R"({"data":{"code":19024}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = ReadRefusal(c.body);
    ASSERT_EQ(refusal.has_value(), c.code.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->code, *c.code);
    EXPECT_EQ(refusal->msg, c.msg);
    EXPECT_EQ(refusal->rateLimited, c.rateLimited);
  }
}

}  // namespace
