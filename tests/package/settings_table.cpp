// Prints the function's table of settings, one JSON object a line, for the
// template's, the README's and the configuration page's lists of variables
// to be checked against it:
//   {"name":"WEBHOOK_HOST","default":"open.feishu.cn","secret":false}
#include <iostream>
#include <nlohmann/json.hpp>

#include "lib/Configuration.h"

int main() {
  for (const Setting& setting : Settings()) {
    const nlohmann::ordered_json row = {
        {"name", setting.name}, {"default", setting.fallback}, {"secret", setting.secret}};
    std::cout << row.dump() << "\n";
  }
}
