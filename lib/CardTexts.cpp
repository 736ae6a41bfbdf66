#include "lib/CardTexts.h"

#include <algorithm>

#include "platform/log/log.h"
#include "platform/numtext/number_text.h"

namespace {

// Each text once, a row a line, reviewed line by line: en_us, zh_cn, zh_hk,
// zh_tw, ja_jp. The terms follow AWS's GuardDuty documentation: in Japanese
// (docs.aws.amazon.com/ja_jp: 重要度, 高, 中, 低, 検出結果), in Simplified
// Chinese (docs.amazonaws.cn: 调查结果, 资源类型, 实例, 集群, 控制台), and
// AWS's Traditional Chinese terms, which zh_hk shows too (docs/card.md
// lists the sources). A new text is a new row, read through Translate (and
// FillText where it holds values).
constexpr std::array kTexts = std::to_array<CardText>({
    // The card's own element.
    {"Type", "类型", "類型", "類型", "タイプ"},
    {"Severity", "严重性", "嚴重性", "嚴重性", "重要度"},
    {"Alert Time", "告警时间", "警示時間", "警示時間", "アラート時刻"},
    {"Account", "账户", "帳戶", "帳戶", "アカウント"},
    {"Region", "区域", "區域", "區域", "リージョン"},
    {"Resource Type", "资源类型", "資源類型", "資源類型", "リソースタイプ"},
    {"Instance ID", "实例 ID", "執行個體 ID", "執行個體 ID", "インスタンス ID"},
    {"Launch Time", "启动时间", "啟動時間", "啟動時間", "起動時刻"},
    {"Action Type", "操作类型", "動作類型", "動作類型", "アクションタイプ"},
    {"Description", "描述", "描述", "描述", "説明"},
    // The severity levels.
    {"Critical", "严重", "嚴重", "嚴重", "重大"},
    {"High", "高", "高", "高", "高"},
    {"Medium", "中", "中", "中", "中"},
    {"Low", "低", "低", "低", "低"},
    // The details.
    {"Title", "标题", "標題", "標題", "タイトル"},
    {"User Name", "用户名", "使用者名稱", "使用者名稱", "ユーザー名"},
    {"User Type", "用户类型", "使用者類型", "使用者類型", "ユーザータイプ"},
    {"Access Key ID", "访问密钥 ID", "存取金鑰 ID", "存取金鑰 ID", "アクセスキー ID"},
    {"Principal ID", "主体 ID", "主體 ID", "主體 ID", "プリンシパル ID"},
    {"Bucket", "存储桶", "儲存貯體", "儲存貯體", "バケット"},
    {"Object Key", "对象键", "物件金鑰", "物件金鑰", "オブジェクトキー"},
    {"Cluster", "集群", "叢集", "叢集", "クラスター"},
    {"Kubernetes User", "Kubernetes 用户", "Kubernetes 使用者", "Kubernetes 使用者",
     "Kubernetes ユーザー"},
    {"Workload", "工作负载", "工作負載", "工作負載", "ワークロード"},
    {"Container", "容器", "容器", "容器", "コンテナ"},
    {"Container ID", "容器 ID", "容器 ID", "容器 ID", "コンテナ ID"},
    {"Task Definition", "任务定义", "任務定義", "任務定義", "タスク定義"},
    {"Image", "映像", "映像", "映像", "イメージ"},
    {"Function", "函数", "函數", "函數", "関数"},
    {"Version", "版本", "版本", "版本", "バージョン"},
    {"DB Instance", "数据库实例", "資料庫執行個體", "資料庫執行個體", "DB インスタンス"},
    {"Shard Group", "分片组", "碎片群組", "碎片群組", "シャードグループ"},
    {"Engine", "引擎", "引擎", "引擎", "エンジン"},
    {"Database User", "数据库用户", "資料庫使用者", "資料庫使用者", "データベースユーザー"},
    {"Instance Type", "实例类型", "執行個體類型", "執行個體類型", "インスタンスタイプ"},
    {"Name", "名称", "名稱", "名稱", "名前"},
    {"Image ID", "映像 ID", "映像 ID", "映像 ID", "イメージ ID"},
    {"Node", "节点", "節點", "節點", "ノード"},
    {"Snapshot", "快照", "快照", "快照", "スナップショット"},
    {"Recovery Point", "恢复点", "復原點", "復原點", "復旧ポイント"},
    {"Threat", "威胁", "威脅", "威脅", "脅威"},
    {"File Path", "文件路径", "檔案路徑", "檔案路徑", "ファイルパス"},
    {"Signals", "信号", "訊號", "訊號", "シグナル"},
    {"Resource", "资源", "資源", "資源", "リソース"},
    {"Principal", "主体", "主體", "主體", "プリンシパル"},
    {"Process", "进程", "程序", "程序", "プロセス"},
    {"Process User", "进程用户", "程序使用者", "程序使用者", "プロセスユーザー"},
    {"Remote IP", "远程 IP", "遠端 IP", "遠端 IP", "リモート IP"},
    {"Source IP", "源 IP", "來源 IP", "來源 IP", "送信元 IP"},
    {"Connection", "连接", "連線", "連線", "接続"},
    {"API", "API", "API", "API", "API"},
    {"Remote Account", "远程账户", "遠端帳戶", "遠端帳戶", "リモートアカウント"},
    {"Remote Domain", "远程域", "遠端網域", "遠端網域", "リモートドメイン"},
    {"Error Code", "错误代码", "錯誤代碼", "錯誤代碼", "エラーコード"},
    {"Kubernetes API", "Kubernetes API", "Kubernetes API", "Kubernetes API", "Kubernetes API"},
    {"Permission Checked", "检查的权限", "已檢查的許可", "已檢查的許可", "確認された権限"},
    {"Role Binding", "角色绑定", "角色繫結", "角色繫結", "ロールバインディング"},
    {"Role", "角色", "角色", "角色", "ロール"},
    {"Domain", "域", "網域", "網域", "ドメイン"},
    {"Local Port", "本地端口", "本機連接埠", "本機連接埠", "ローカルポート"},
    {"Remote Port", "远程端口", "遠端連接埠", "遠端連接埠", "リモートポート"},
    {"Count", "计数", "計數", "計數", "カウント"},
    {"First Seen", "首次发现", "首次發現", "首次發現", "最初の検出"},
    {"Last Seen", "最近发现", "最近發現", "最近發現", "最後の検出"},
    // The details' notes beside a value.
    {"affiliated", "已关联", "已關聯", "已關聯", "関連あり"},
    {"allowed", "允许", "允許", "允許", "許可"},
    {"denied", "拒绝", "拒絕", "拒絕", "拒否"},
    {"namespace {1}", "命名空间 {1}", "命名空間 {1}", "命名空間 {1}", "名前空間 {1}"},
    {"to {1}", "至 {1}", "至 {1}", "至 {1}", "{1} へ"},
    // The button.
    {"Open the finding in the console", "在控制台中打开调查结果", "在主控台中開啟調查結果",
     "在主控台中開啟調查結果", "コンソールで検出結果を開く"},
    // The digest: its title, which part of several it is, its entries.
    {"{1} GuardDuty findings", "{1} 个 GuardDuty 调查结果", "{1} 個 GuardDuty 調查結果",
     "{1} 個 GuardDuty 調查結果", "GuardDuty の検出結果 {1} 件"},
    {" ({1} of {2})", "（第 {1} 张，共 {2} 张）", "（第 {1} 張，共 {2} 張）",
     "（第 {1} 張，共 {2} 張）", "（{1}/{2}）"},
    {"Account {1}", "账户 {1}", "帳戶 {1}", "帳戶 {1}", "アカウント {1}"},
    {"Count {1}", "计数 {1}", "計數 {1}", "計數 {1}", "カウント {1}"},
    {"Console", "控制台", "主控台", "主控台", "コンソール"},
    // The line of an app bot's card updated in place.
    {"Updated {1}: seen {2} times, first {3}, last {4}",
     "更新于 {1}：共发现 {2} 次，首次 {3}，最近 {4}",
     "更新於 {1}：共發現 {2} 次，首次 {3}，最近 {4}",
     "更新於 {1}：共發現 {2} 次，首次 {3}，最近 {4}", "{1} に更新：{2} 回検出、最初 {3}、最後 {4}"},
    // The actions on an app bot's card: its buttons, the line of what was
    // done and by whom, and the toasts of the answer.
    {"Archive", "归档", "封存", "封存", "アーカイブ"},
    {"Unarchive", "取消归档", "取消封存", "取消封存", "アーカイブ解除"},
    {"Useful", "有用", "有用", "有用", "役に立つ"},
    {"Not useful", "无用", "沒有用", "沒有用", "役に立たない"},
    {"Archived by {1} at {2}", "{1} 于 {2} 归档", "{1} 於 {2} 封存", "{1} 於 {2} 封存",
     "{1} が {2} にアーカイブ"},
    {"Marked useful by {1} at {2}", "{1} 于 {2} 标记为有用", "{1} 於 {2} 標記為有用",
     "{1} 於 {2} 標記為有用", "{1} が {2} に役に立つとマーク"},
    {"Marked not useful by {1} at {2}", "{1} 于 {2} 标记为无用", "{1} 於 {2} 標記為沒有用",
     "{1} 於 {2} 標記為沒有用", "{1} が {2} に役に立たないとマーク"},
    {"{1} failed: {2}", "{1}失败：{2}", "{1}失敗：{2}", "{1}失敗：{2}", "{1}に失敗：{2}"},
    {"The finding was archived", "调查结果已归档", "調查結果已封存", "調查結果已封存",
     "検出結果をアーカイブしました"},
    {"The finding was unarchived", "调查结果已取消归档", "調查結果已取消封存", "調查結果已取消封存",
     "検出結果のアーカイブを解除しました"},
    {"The feedback was recorded", "反馈已记录", "意見回饋已記錄", "意見回饋已記錄",
     "フィードバックを記録しました"},
    {"The action is under way: the card shows its result shortly", "操作进行中：卡片稍后显示结果",
     "操作進行中：卡片稍後顯示結果", "操作進行中：卡片稍後顯示結果",
     "操作を実行中です。まもなくカードに結果が表示されます"},
    {"You may not act on this finding", "你无权处理此调查结果", "你無權處理此調查結果",
     "你無權處理此調查結果", "この検出結果を操作する権限がありません"},
});

std::string_view Column(const CardText& text, Locale locale) {
  switch (locale) {
    case Locale::ZhCn:
      return text.zhCn;
    case Locale::ZhHk:
      return text.zhHk;
    case Locale::ZhTw:
      return text.zhTw;
    case Locale::JaJp:
      return text.jaJp;
    case Locale::EnUs:
      break;
  }
  return text.enUs;
}

std::unexpected<platform::Error> Malformed(std::string_view variable, std::string_view text,
                                           std::string_view why) {
  return platform::Fail(
      "ConfigError", std::string(variable) + ": " + numtext::Quote(text) + " " + std::string(why));
}

}  // namespace

platform::Result<std::vector<Locale>> ParseCardLanguages(std::string_view cardLanguages) {
  if (cardLanguages.empty()) return std::vector<Locale>{Locale::EnUs};
  std::vector<Locale> locales;
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = std::min(cardLanguages.find(',', begin), cardLanguages.size());
    const std::string_view name = cardLanguages.substr(begin, comma - begin);
    const auto known = std::ranges::find(kLocaleNames, name);
    if (known == kLocaleNames.end()) {
      return Malformed("CARD_LANGUAGES", cardLanguages,
                       "is not a list of zh_cn, zh_hk, zh_tw, en_us and ja_jp separated by commas");
    }
    const auto locale = static_cast<Locale>(known - kLocaleNames.begin());
    if (std::ranges::find(locales, locale) != locales.end()) {
      return Malformed("CARD_LANGUAGES", cardLanguages,
                       "names " + std::string(name) + " more than once");
    }
    locales.push_back(locale);
    if (comma == cardLanguages.size()) return locales;
    begin = comma + 1;
  }
}

platform::Result<std::optional<timetext::Zone>> ParseCardTimeZone(std::string_view cardTimeZone) {
  if (cardTimeZone.empty()) return std::nullopt;
  if (!timetext::IsZoneName(cardTimeZone)) {
    return Malformed("CARD_TIME_ZONE", cardTimeZone,
                     "is not an IANA time zone's name, such as Asia/Shanghai");
  }
  auto zone = timetext::LoadZone(cardTimeZone);
  if (!zone) {
    logging::Log("The time zone data of CARD_TIME_ZONE " + std::string(cardTimeZone) +
                 " was not found; the card's times are shown in UTC");
    return timetext::UtcZone();
  }
  return std::move(*zone);
}

std::vector<CardLanguage> CardLanguages(const std::vector<Locale>& locales,
                                        const std::optional<timetext::Zone>& zone) {
  static const timetext::Zone kUtc = timetext::UtcZone();
  std::vector<CardLanguage> languages;
  for (const Locale locale : locales) {
    const timetext::Zone* shown = zone ? &*zone : nullptr;
    if (shown == nullptr && locale != Locale::EnUs) shown = &kUtc;
    languages.push_back({.locale = locale, .zone = shown});
  }
  return languages;
}

std::span<const CardText> CardTexts() {
  return kTexts;
}

std::string_view Translate(std::string_view english, Locale language) {
  if (language == Locale::EnUs) return english;
  const auto row = std::ranges::find(kTexts, english, &CardText::enUs);
  return row == kTexts.end() ? english : Column(*row, language);
}

std::string FillText(std::string_view text, std::initializer_list<std::string_view> values) {
  // One pass over the text: a value is never read for places of its own.
  std::string filled;
  filled.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool place = text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}' &&
                       text[i + 1] >= '1' && text[i + 1] <= '9';
    const auto index = place ? static_cast<std::size_t>(text[i + 1] - '1') : values.size();
    if (index < values.size()) {
      filled.append(*(values.begin() + index));
      i += 2;
    } else {
      filled.push_back(text[i]);
    }
  }
  return filled;
}

std::string CardTime(std::string_view findingTime, const CardLanguage& language) {
  if (language.zone == nullptr) return std::string(findingTime);
  const std::optional<int64_t> instant = timetext::ParseUtcTime(findingTime);
  if (!instant) return std::string(findingTime);
  return timetext::FormatZoneTime(*instant, *language.zone);
}

std::string CardTime(int64_t secondsSinceEpoch, const CardLanguage& language) {
  if (language.zone == nullptr) return timetext::FormatLocalTime(secondsSinceEpoch);
  return timetext::FormatZoneTime(secondsSinceEpoch, *language.zone);
}
