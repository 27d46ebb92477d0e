/*
 * Serves the cloud's API, an object store, a push endpoint and a control API from one local site.
 * The constructor builds a table of API routes and registers handlers that share one State; start
 * then opens the port and records the base URL that several replies embed. An API request is
 * checked for its signature, logged, offered to the scripted replies and only then given to its
 * route. Logins, upload credentials and push signs issued by one route are what later requests are
 * checked against. The control API adds scripts, reads the logs and sends push frames, while the
 * handlers serialize their use of the shared data through State's mutex.
 */
#include "fakes/fake_cloud.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "build_settings.hpp"
#include "fakes/cloud_signature.hpp"
#include "net/replies.hpp"
#include "util/crypto.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace kestro::fakes {

using net::http::status;
using net::http::verb;
using util::Json;

namespace {

// The buffer is allocated at the size needed for the encoding and then cut to the length that
// encode reports.
std::string base64(std::string_view bytes) {
  std::string out(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

// The argument counts random bytes, not characters of the resulting text.
std::string hex_token(std::size_t bytes) { return util::to_hex(util::random_bytes(bytes)); }

// The common shape of API replies. A refusal usually goes out with HTTP 200 and success false, so
// clients have to read errCode; the login and signature refusals also change the HTTP status.
Json envelope(Json data, bool success = true, std::string err_code = "", std::string err_message = "") {
  return {{"success", success}, {"data", std::move(data)}, {"errCode", std::move(err_code)},
          {"errMessage", std::move(err_message)}};
}

// An unparsable body and one that is not an object both become an empty object, so handlers can
// look up fields without checking first. A bad body then shows up as missing fields.
Json body_json(const net::Request& request) {
  auto value = util::parse_json(request.body);
  return value && value->is_object() ? *value : Json::object();
}

// A missing member, a number and null all read as "", so a caller cannot tell them apart. Where a
// numeric id must be accepted, the handler looks at the member itself.
std::string text_of(const Json& object, const char* key) {
  auto* value = util::find_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : "";
}

// A browser blocks a cross-origin request that carries a header the preflight answer does not
// list. A new custom header on the page's requests therefore has to be added here as well.
constexpr std::string_view cors_allow_headers = "content-type, deviceid, token, appname, appversion, timestamp, nonce, sign";

// A reply prepared through the control API. Scripts are tried in the order they were added and the
// first match answers, so an earlier broad script hides a later narrow one until it is used up or
// reset.
struct Script {
  std::string method;  // empty: any
  std::string path;    // under the prefix, e.g. "/userApi/v1/userInfo"
  std::string token;   // empty: any; else only requests that carry this token
  // Counts down only while positive: 2 answers two matching requests and is then removed. Zero and
  // negative values do not count down.
  int times = -1;      // -1: until reset
  Json spec;
};

// One account, created by the first successful login of its mobile number and then changed in
// place by the routes. An empty user_id marks a record that login has not filled in yet.
struct User {
  std::string user_id;
  std::string mobile;
  std::set<std::string> skills;
  std::set<std::string> rules;
  std::string model_id;
  std::string wechat_open_id;
  std::string siri_key;
  std::string ws_id;
};

}  // namespace

bool valid_mobile(std::string_view mobile) {
  // The length is tested first so that reading the first two characters stays in range. The second
  // digit must be 3 to 9: a number beginning 13 can pass, one beginning 12 cannot.
  if (mobile.size() != 11 || mobile[0] != '1' || mobile[1] < '3' || mobile[1] > '9') return false;
  for (char c : mobile)
    if (c < '0' || c > '9') return false;
  return true;
}

// Everything the handlers share, held by shared_ptr so that the copies captured in them keep it
// alive. The mutex covers the data that changes while serving. The options are read without it in
// places, so they must stay unchanged once the constructor has set them.
struct FakeCloud::State {
  FakeCloudOptions options;
  std::string base;  // http://127.0.0.1:P
  mutable std::mutex mutex;
  // Kept as JSON so that the control API can return the log as it stands.
  Json requests = Json::array();
  std::vector<Script> scripts;
  std::map<std::string, User> users;          // by mobile
  std::map<std::string, std::string> tokens;  // token -> mobile
  // A key is entered at zero when its code is generated; a key not found here is reported with
  // status 2.
  std::map<std::string, int> qr_polls;        // session key -> polls so far
  std::map<std::string, std::string> qr_owner;
  std::set<std::string> ws_signs;             // signs handed out by getWsConfig
  Json history = Json::array();
  Json pushed = Json::array();
  // A log with one entry per accepted upload, so two uploads to the same key leave two entries
  // here but only the newer bytes in the stored map below.
  Json objects = Json::array();
  std::map<std::string, std::pair<std::string, std::string>> stored;  // key -> (type, bytes)
  // Filled by the credentials route and consulted by each upload. Entries are not removed, and a
  // control reset leaves them in place.
  std::map<std::string, std::pair<std::string, std::string>> sts;     // access key id -> (secret, security token)
  Json media = Json::array();                                          // the images the push service took
  // Not set back by a reset, so media ids do not repeat while this object lives.
  int media_count = 0;

  // The caller must hold the mutex. The pointer stays valid when other accounts are added, because
  // std::map does not move its nodes, and no route erases an account. A missing or unknown token
  // gives null.
  User* user_of(const net::Request& request) {
    auto token = request.header("token");
    if (!token) return nullptr;
    auto found = tokens.find(std::string(*token));
    return found == tokens.end() ? nullptr : &users[found->second];
  }
};

namespace {

// The nickname ends in the last four of the mobile's eleven digits. substr(7) throws on text
// shorter than seven characters, so this relies on login having checked the number before creating
// the account.
Json profile(const User& user) {
  return {{"userId", user.user_id},          {"mobile", user.mobile},
          {"nickName", "用户" + user.mobile.substr(7)}, {"modelDisplayName", "Kestro 智能模型"},
          {"modelId", user.model_id},        {"wechatOpenId", user.wechat_open_id},
          {"siriSt", user.siri_key}};
}

// The entries differ in shape on purpose of coverage: only the first carries costRating and
// qualityRating, and the last has status 0 with a text saying it is coming soon.
Json cloud_models() {
  return Json::array({
      {{"modelId", "zhipu/glm-4.7"}, {"displayName", "智谱 GLM-4.7"}, {"status", 1}, {"icon", ""},
       {"costRating", 2}, {"qualityRating", 4}, {"modelExtDTO", {{"desc", "适合日常对话、总结与快速文本处理"}, {"isRecommend", true}}}},
      {{"modelId", "minimax/minimax-2.1"}, {"displayName", "MINIMAX 2.1"}, {"status", 1}, {"icon", ""},
       {"modelExtDTO", {{"desc", "更强大的逻辑理解与复杂创作能力"}, {"isRecommend", true}}}},
      {{"modelId", "kimi/kimi-k3"}, {"displayName", "Kimi K3"}, {"status", 0}, {"icon", ""},
       {"modelExtDTO", {{"desc", "即将上线"}, {"isRecommend", false}}}},
  });
}

// A model refers to its packages by id, so the numbers in packageIds have to match a package of
// the same provider: 11 in the first entry, 21 in the second.
Json provider_presets() {
  return Json::array({
      {{"id", 1}, {"name", "DeepSeek"}, {"icon", ""},
       {"packages", Json::array({{{"id", 11}, {"baseUrl", "https://api.deepseek.com/v1"}}})},
       {"models", Json::array({{{"model", "deepseek-chat"}, {"name", "DeepSeek Chat"},
                                {"description", "通用对话模型"}, {"packageIds", Json::array({11})}}})}},
      {{"id", 2}, {"name", "Moonshot"}, {"icon", ""},
       {"packages", Json::array({{{"id", 21}, {"baseUrl", "https://api.moonshot.cn/v1"}}})},
       {"models", Json::array({{{"model", "Kimi-K2.5"}, {"name", "Kimi K2.5"}, {"description", "长文本模型"},
                                {"packageIds", Json::array({21})}}})}},
  });
}

// The caller passes the address that the download links start with, here the API base including
// its prefix. With id "skill-docx" the link ends in "/hub/skill-docx.zip".
Json skill_catalogue(const std::string& base) {
  Json records = Json::array();
  const std::pair<const char*, const char*> skills[] = {
      {"skill-docx", "文档助手"}, {"skill-xlsx", "表格助手"}, {"skill-web", "网页搜索"}};
  for (const auto& [id, name] : skills)
    records.push_back({{"skillId", id}, {"name", name}, {"description", std::string(name) + "（示例技能）"},
                       {"skillsExtDTO", {{"dataUrl", base + "/hub/" + id + ".zip"}}}});
  // records is copied rather than moved, because its size is read in the same expression.
  return {{"records", records}, {"total", records.size()}};
}

Json rule_catalogue() {
  // Records as the safety-rules page lists them: the rule's id under `cmdId`,
  // its level as a Chinese word, and whether it is on for a user who chose nothing.
  const std::tuple<const char*, const char*, const char*, const char*> rules[] = {
      {"1", "递归强制删除", "极高", "OFF"}, {"2", "磁盘格式化", "极高", "OFF"}, {"4", "注册表修改/删除", "高", "OFF"},
      {"5", "系统关机或重启", "中", "ON"},  {"7", "清空回收站", "低", "OFF"}};
  // The ids are strings here and in a user's rule set, so the two can be compared directly.
  Json records = Json::array();
  for (const auto& [id, name, level, default_status] : rules)
    records.push_back({{"cmdId", id}, {"cmdName", name}, {"description", std::string(name) + "（云端规则）"},
                       {"securityRuleExtDTO", {{"riskLevel", level}, {"defaultStatus", default_status}}}});
  return {{"records", records}, {"total", records.size()}};
}

// The two templates cover a daily and a weekly cycle. Only the weekly one has weekdays, and only
// the daily one has taskType. Hours and minutes are strings, whereas weekdays holds numbers.
Json cron_templates() {
  return Json::array({
      {{"id", 1}, {"taskName", "每日新闻摘要"}, {"taskType", "agent"}, {"prompt", "整理今天的科技新闻"}, {"icon", "📰"},
       {"description", "每天早上汇总新闻"}, {"repeatCycle", "daily"}, {"hours", "8"}, {"minutes", "30"}},
      {{"id", 2}, {"taskName", "周报提醒"}, {"prompt", "提醒我写周报"}, {"icon", "📝"}, {"description", "每周五下午"},
       {"repeatCycle", "weekly"}, {"hours", "16"}, {"minutes", "0"}, {"weekdays", Json::array({5})}},
  });
}

// Without the allow-origin header a page from another origin could not read the reply, not even an
// error. The caller's origin is echoed when it sent one; otherwise "*" is used.
net::Response json_response(status code, const Json& value, std::string_view origin) {
  auto response = net::json_reply(code, value);
  response.headers.set("Access-Control-Allow-Origin", origin.empty() ? "*" : std::string(origin));
  return response;
}

// A scripted reply; nullopt for "hang".
std::optional<net::Response> scripted(const Json& spec, std::string_view origin) {
  // The first form that the spec contains wins: a known fault name, then raw text, then a complete
  // body, and last an envelope built from single fields. An unknown fault name is ignored and the
  // remaining forms are tried.
  const std::string fault = text_of(spec, "fault");
  if (fault == "hang") return std::nullopt;
  if (fault == "401") return json_response(status::unauthorized, envelope(nullptr, false, "TOKEN_INVALID", "登录已过期，请重新登录"), origin);
  if (fault == "401-unauthorized") return json_response(status::unauthorized, envelope(nullptr, false, "UNAUTHORIZED", "未授权"), origin);
  if (fault == "403") return json_response(status::forbidden, envelope(nullptr, false, "FORBIDDEN", "账号已被禁用"), origin);
  // A success whose status is not 200, for clients that compare the status too narrowly.
  if (fault == "201") return json_response(status::created, envelope(nullptr, true), origin);
  if (fault == "500") return json_response(status::internal_server_error, envelope(nullptr, false, "SERVER_ERROR", "服务器繁忙"), origin);
  // An HTML error page, as a gateway in front of the service might send, where the client expects
  // JSON.
  if (fault == "not-json") {
    auto response = net::text_reply(status::bad_gateway, "<html><body>502 Bad Gateway</body></html>");
    response.headers.set("Access-Control-Allow-Origin", origin.empty() ? "*" : std::string(origin));
    return response;
  }
  // The status applies to all three remaining forms, so a spec with only "status" set to 503 gives
  // that status with a success envelope and null data.
  const auto code = static_cast<status>(spec.value("status", 200));
  // The text goes out exactly as written, which lets a script send a body that is cut short or is
  // not valid JSON.
  if (auto* raw = util::find_member(spec, "raw"); raw && raw->is_string()) {
    auto response = net::text_reply(code, raw->get<std::string>());
    response.headers.set("Access-Control-Allow-Origin", origin.empty() ? "*" : std::string(origin));
    return response;
  }
  // Replaces the whole reply body, so no envelope is put around it.
  if (auto* body = util::find_member(spec, "body")) return json_response(code, *body, origin);
  const Json* data = util::find_member(spec, "data");
  return json_response(code,
                       envelope(data ? *data : Json(nullptr), spec.value("success", true), spec.value("errCode", ""),
                                spec.value("errMessage", "")),
                       origin);
}

// The paths a client may call before it has logged in. Their handlers receive a null user when no
// valid token came with the request, so they must not use that pointer unchecked.
const std::set<std::string>& open_routes() {
  static const std::set<std::string> routes{"/loginApi/v1/sendSms",   "/loginApi/v1/isRequiredCode",
                                            "/loginApi/v1/loginByMobile", "/deviceLogApi/v1/record",
                                            "/activityApi/v1/info",   "/configApi/v1/globalList"};
  return routes;
}

// Open routes that still look at a token when one is sent: the device record
// belongs to the login that sends it, and the cloud refuses an expired one.
const std::set<std::string>& token_checked_routes() {
  static const std::set<std::string> routes{"/deviceLogApi/v1/record"};
  return routes;
}

// A missing header and an empty one both give "", which counts as no token.
std::string token_of(const net::Request& request) { return std::string(request.header("token").value_or("")); }

// Whether the route refuses the request without a valid login.
bool needs_login(const std::string& path, const net::Request& request) {
  // A path that is not listed as open needs a login, even if no route has that path, so an unknown
  // path without a token still ends in the route lookup's 404. The device record needs a login
  // only when a token came with it: none passes, an expired one is refused.
  if (!open_routes().contains(path)) return true;
  return token_checked_routes().contains(path) && !token_of(request).empty();
}

// One part of a multipart form: its file name (when it is a file) and content.
struct FormPart {
  // Unset for a plain field. An empty file name is still a set value, so the part counts as a
  // file.
  std::optional<std::string> file_name;
  std::string content_type;
  std::string content;
};

// The parts of a multipart/form-data body by field name; nothing when the
// body is not one.
std::optional<std::map<std::string, FormPart>> form_parts(std::string_view content_type, std::string_view body) {
  // Walks the body from delimiter to delimiter and gives up with nullopt at the first malformed
  // part, so a caller does not see half a form. The 9 below is the length of "boundary=".
  auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string boundary(content_type.substr(at + 9));
  // Drops any parameter that follows the boundary in the header.
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  // A boundary may be quoted in the header, but the delimiters in the body carry it without
  // quotes.
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::map<std::string, FormPart> parts;
  // Text in front of the first delimiter is skipped.
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return std::nullopt;
  for (;;) {
    // At the top of each round pos stands on the first dash of a delimiter. What follows it
    // decides: two dashes end the form, a line end starts another part, and anything else is
    // malformed.
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    // Searched from the start of the part rather than from the end of its head, so that a part
    // without a blank line is noticed: its delimiter then comes before the blank line of a later
    // part.
    const auto next = body.find("\r\n" + delimiter, pos);
    if (head_end == std::string_view::npos || next == std::string_view::npos || head_end > next) return std::nullopt;
    const std::string_view head = body.substr(pos, head_end - pos);
    // Returns the text between the key, which includes the opening quote, and the next quote.
    // Backslash escapes are not interpreted.
    auto quoted = [&](std::string_view key) -> std::optional<std::string> {
      auto k = head.find(key);
      if (k == std::string_view::npos) return std::nullopt;
      auto end = head.find('"', k + key.size());
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(head.substr(k + key.size(), end - k - key.size()));
    };
    // The leading space matters: without it the search could hit the tail of "filename=" and take
    // the file's name for the field's.
    auto name = quoted(" name=\"");
    if (!name) return std::nullopt;
    // The content starts after the four characters of the blank line and stops before the line end
    // that belongs to the next delimiter. For an empty part, next is head_end + 4 and the length
    // is 0.
    FormPart part{quoted("filename=\""), "", std::string(body.substr(head_end + 4, next - head_end - 4))};
    for (std::string_view key : {"Content-Type: ", "content-type: "})
      if (auto t = head.find(key); t != std::string_view::npos) {
        // The head was cut off before its blank line, so its last header has no line end and npos
        // is a normal result.
        auto end = head.find("\r\n", t);
        part.content_type = std::string(head.substr(t + key.size(), end == std::string_view::npos ? end : end - t - key.size()));
      }
    // When a field name occurs twice, the later part replaces the earlier one.
    parts[*name] = std::move(part);
    // Steps over the line end only, which puts pos on the delimiter's dashes as the loop expects.
    pos = next + 2;
  }
}

// The object store's error: an XML body with the code and message, as its
// client kit reads it.
net::Response oss_error(status code, std::string_view error_code, std::string_view message, std::string_view origin,
                        std::string_view string_to_sign = {}) {
  // One id is used for both the header and the body, so the two agree.
  const std::string request_id = hex_token(12);
  net::Response response;
  response.status = code;
  response.headers.set("Content-Type", "application/xml");
  response.headers.set("x-oss-request-id", request_id);
  response.headers.set("Access-Control-Allow-Origin", origin.empty() ? "*" : std::string(origin));
  // Browsers hide these response headers from a page's script on cross-origin requests unless they
  // are listed here.
  response.headers.set("Access-Control-Expose-Headers", "ETag, x-oss-request-id");
  response.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" + std::string(error_code) + "</Code>\n  <Message>" +
                  std::string(message) + "</Message>\n  <RequestId>" + request_id +
                  "</RequestId>\n  <HostId>127.0.0.1</HostId>\n";
  // Given only for a signature mismatch, so that the client's own string can be compared with the
  // one computed here. An ampersand or a less-than sign would break the XML and is replaced by its
  // entity.
  if (!string_to_sign.empty()) {
    std::string escaped;
    for (char c : string_to_sign) escaped += c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : std::string(1, c);
    response.body += "  <StringToSign>" + escaped + "</StringToSign>\n";
  }
  response.body += "</Error>\n";
  return response;
}

}  // namespace

FakeCloud::FakeCloud(FakeCloudOptions options) : state_(std::make_shared<State>()) {
  // Has to happen before the move below, since options must not be read after it.
  if (options.signing_key.empty()) options.signing_key = std::string(build::cloud_signing_key);
  state_->options = std::move(options);
  // The handlers capture this copy, so each shares ownership of the state.
  auto state = state_;

  using Route = std::function<Json(State&, const net::Request&, User*)>;
  // Keyed by the path after the API prefix, with one method per path. A route runs while the mutex
  // is held: it must not lock it again, because std::mutex is not recursive, and being a plain
  // function it cannot await.
  std::map<std::string, std::pair<verb, Route>> routes;
  auto ok = [](Json data) { return envelope(std::move(data)); };

  // Checks the number and sends nothing; the code that login accepts comes from the options.
  routes["/loginApi/v1/sendSms"] = {verb::post, [ok](State&, const net::Request& r, User*) {
    return valid_mobile(text_of(body_json(r), "mobile")) ? ok(nullptr) : envelope(nullptr, false, "MOBILE_INVALID", "手机号格式不正确");
  }};
  // The answer false is the data of a successful envelope, not a refusal.
  routes["/loginApi/v1/isRequiredCode"] = {verb::post, [ok](State&, const net::Request&, User*) { return ok(false); }};
  routes["/loginApi/v1/loginByMobile"] = {verb::post, [ok](State& s, const net::Request& r, User*) {
    const Json body = body_json(r);
    const std::string mobile = text_of(body, "mobile");
    if (!valid_mobile(mobile)) return envelope(nullptr, false, "MOBILE_INVALID", "手机号格式不正确");
    if (text_of(body, "verifyCode") != s.options.login_code) return envelope(nullptr, false, "CODE_INVALID", "验证码错误");
    // Creates the account on first use. Both checks come before this line, so a refused login
    // leaves no empty account behind.
    User& user = s.users[mobile];
    // Only a new account gets the starting values; a later login keeps the model, skills and rules
    // chosen before.
    if (user.user_id.empty()) {
      user.user_id = "u" + mobile;
      user.mobile = mobile;
      user.model_id = "zhipu/glm-4.7";
      user.siri_key = hex_token(8);
      // The starting rules are chosen separately from the catalogue's defaultStatus values, and id
      // 6 is not in the catalogue.
      user.rules = {"5", "6"};
    }
    // Each login adds a token and leaves earlier ones valid, so one account can be logged in on
    // several devices.
    const std::string token = hex_token(16);
    s.tokens[token] = mobile;
    return ok({{"userId", user.user_id}, {"token", token}});
  }};
  routes["/loginApi/v1/logout"] = {verb::post, [ok](State& s, const net::Request& r, User*) {
    // Ends only the login that sent the request; the account and its other tokens remain.
    s.tokens.erase(std::string(r.header("token").value_or("")));
    return ok(true);
  }};
  // The user is used without a null check, here and in other routes that need one, because the
  // dispatcher answers 401 first. That holds only while the path is absent from open_routes.
  routes["/userApi/v1/userInfo"] = {verb::get, [ok](State&, const net::Request&, User* u) { return ok(profile(*u)); }};
  routes["/deviceLogApi/v1/record"] = {verb::post, [ok](State&, const net::Request&, User*) { return ok(true); }};
  routes["/activityApi/v1/info"] = {verb::get, [ok](State&, const net::Request&, User*) {
    return ok({{"homeActivityText", "本地替身服务：任意有效手机号均可登录"}, {"mainPageActivityIcon", ""}});
  }};
  routes["/configApi/v1/globalList"] = {verb::get, [ok](State&, const net::Request&, User*) {
    return ok({{"sixMinistriesSwitch", "1"}, {"modelRatingSwitch", "1"}});
  }};
  routes["/homePageApi/v1/recommendQuestionList"] = {verb::post, [ok](State&, const net::Request&, User*) {
    return ok(Json::array({{{"question", "整理桌面文件"}, {"detailQuestion", "帮我把桌面上的文件按类型整理到文件夹"}, {"emoji", "🗂️"}},
                           {{"question", "写一封邮件"}, {"detailQuestion", "帮我写一封请假邮件"}, {"emoji", "✉️"}},
                           {{"question", "今日天气"}, {"detailQuestion", "查询今天北京的天气"}, {"emoji", "☀️"}}}));
  }};
  // The body is kept as parsed and can be read back under "history" in the control API's state.
  routes["/chatHistoryApi/v1/save"] = {verb::post, [ok](State& s, const net::Request& r, User*) {
    s.history.push_back(body_json(r));
    return ok(true);
  }};
  routes["/modelApi/v1/list"] = {verb::post, [ok](State&, const net::Request&, User*) { return ok(cloud_models()); }};
  routes["/modelApi/v1/updateUserModelId"] = {verb::post, [ok](State&, const net::Request& r, User* u) {
    // The id is stored without looking it up in the model list, and a body without modelId stores
    // "".
    u->model_id = text_of(body_json(r), "modelId");
    return ok(true);
  }};
  routes["/custom/modelApi/v1/list"] = {verb::post, [ok](State&, const net::Request&, User*) { return ok(provider_presets()); }};
  routes["/userCustomModelLogApi/v1/record"] = {verb::post, [ok](State&, const net::Request&, User*) { return ok(true); }};
  // The skills live in a std::set, so the list comes out sorted and without duplicates.
  routes["/skillsApi/v1/userAllSkillsQuery"] = {verb::get, [ok](State&, const net::Request&, User* u) {
    return ok(Json(std::vector<std::string>(u->skills.begin(), u->skills.end())));
  }};
  // Makes the handler that switches one id on or off in a set of the user. The member pointer
  // selects the set and the key names the body field, so skills and rules share the same code.
  auto switch_relation = [ok](std::set<std::string> User::*field, const char* key) {
    return [ok, field, key](State&, const net::Request& r, User* u) {
      const Json body = body_json(r);
      const Json* id = util::find_member(body, key);
      if (!id || id->is_null()) return envelope(false, false, "PARAM_INVALID", std::string(key) + " 不能为空");
      // A number is turned into its text, so 5 and "5" name the same entry.
      const std::string text = id->is_string() ? id->get<std::string>() : id->dump();
      // Status 1 adds the id; any other number, or no status at all, removes it. Repeating a
      // request changes nothing, since the target is a set.
      if (body.value("status", 0) == 1) (u->*field).insert(text);
      else (u->*field).erase(text);
      return ok(true);
    };
  };
  routes["/skillsApi/v1/updateUserSkillsRel"] = {verb::post, switch_relation(&User::skills, "skillId")};
  routes["/skillsApi/v1/page"] = {verb::post, [ok](State& s, const net::Request&, User*) {
    // The base address is read per request because it is not known until start has succeeded.
    return ok(skill_catalogue(s.base + std::string(cloud_prefix)));
  }};
  routes["/securityRulesApi/v1/userAllRulesQuery"] = {verb::get, [ok](State&, const net::Request&, User* u) {
    return ok(Json(std::vector<std::string>(u->rules.begin(), u->rules.end())));
  }};
  routes["/securityRulesApi/v1/updateUserRulesRel"] = {verb::post, switch_relation(&User::rules, "ruleId")};
  routes["/securityRulesApi/v1/page"] = {verb::post, [ok](State&, const net::Request&, User*) { return ok(rule_catalogue()); }};
  routes["/api/v1/cron-tasks/dispatch"] = {verb::get, [ok](State&, const net::Request&, User*) { return ok(cron_templates()); }};
  routes["/userApi/v1/bindOrUnBindOuterChannel"] = {verb::post, [ok](State&, const net::Request&, User*) { return ok(true); }};
  routes["/userApi/v1/unbindWeChat"] = {verb::post, [ok](State&, const net::Request&, User* u) {
    u->wechat_open_id.clear();
    return ok(true);
  }};
  routes["/userApi/v1/refreshAndUpdateSiriSt"] = {verb::post, [ok](State&, const net::Request&, User* u) {
    u->siri_key = hex_token(8);
    return ok(u->siri_key);
  }};
  routes["/loginApi/v1/we/chat/mp/qrcode/generate"] = {verb::post, [ok](State& s, const net::Request&, User* u) {
    const std::string key = hex_token(8);
    // The count starts at zero and the owner is remembered, because the status route binds the
    // account that asked for the code, whichever login polls.
    s.qr_polls[key] = 0;
    s.qr_owner[key] = u->mobile;
    return ok({{"qrCodeUrl", s.base + "/qr/" + key + ".svg"}, {"sessionKey", key}});
  }};
  routes["/loginApi/v1/we/chat/mp/qrcode/status"] = {verb::get, [ok](State& s, const net::Request& r, User*) {
    const std::string key = query_value(r.query, "sessionKey");
    auto polls = s.qr_polls.find(key);
    if (polls == s.qr_polls.end()) return ok({{"status", 2}});
    // The first two polls answer 0, for waiting; the third raises the count to 3, binds the
    // account and answers 1. The key is kept, so further polls go on answering 1.
    if (++polls->second < 3) return ok({{"status", 0}});
    s.users[s.qr_owner[key]].wechat_open_id = "wx-" + key;
    return ok({{"status", 1}});
  }};
  routes["/api/v1/ws-config/getWsConfig"] = {verb::get, [ok](State& s, const net::Request& r, User*) {
    const std::string device = std::string(r.header("deviceId").value_or(""));
    const std::string timestamp = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Reuses the request signature's rule, with the device id in the payload's place and the app
    // key in the nonce's.
    const std::string sign = cloud_sign(timestamp, device, "kestro-fake", s.options.signing_key);
    // The push handshake accepts only signs found in this set. A sign is not used up, so a client
    // can reconnect with the same one.
    s.ws_signs.insert(sign);
    std::string push = s.base;
    push.replace(0, 4, "ws");
    return ok({{"url", push + "/push"}, {"appKey", "kestro-fake"}, {"deviceId", device}, {"timestamp", timestamp}, {"sign", sign}});
  }};
  routes["/api/v1/ws-config/updateWsId"] = {verb::post, [ok](State&, const net::Request& r, User* u) {
    // Remembered on the account and shown in the control API's state; a body without wsId stores
    // "".
    u->ws_id = text_of(body_json(r), "wsId");
    return ok(true);
  }};
  routes["/pushApi/v1/send/message"] = {verb::post, [ok](State& s, const net::Request& r, User*) {
    // Messages that clients send are only logged, under "pushed", and are not forwarded to
    // connected sockets.
    s.pushed.push_back(body_json(r));
    return ok(true);
  }};
  routes["/pushApi/v1/media/upload"] = {verb::post, [ok](State& s, const net::Request& r, User*) {
    const std::string type = std::string(r.header("Content-Type").value_or(""));
    if (!type.starts_with("multipart/form-data")) return envelope(nullptr, false, "PARAM_INVALID", "需要 multipart 表单");
    // The content type is passed along because it carries the boundary that separates the parts.
    auto parts = form_parts(type, r.body);
    if (!parts) return envelope(nullptr, false, "PARAM_INVALID", "表单无法解析");
    auto field = [&](const char* name) -> const FormPart* {
      auto found = parts->find(name);
      return found == parts->end() ? nullptr : &found->second;
    };
    const FormPart* file = field("file");
    const FormPart* kind = field("type");
    const FormPart* source = field("sourceFrom");
    // The part must carry a file name as well as bytes; a plain text field called "file" is
    // refused.
    if (!file || !file->file_name || file->content.empty()) return envelope(nullptr, false, "PARAM_INVALID", "缺少文件");
    if (!kind || kind->content != "image") return envelope(nullptr, false, "PARAM_INVALID", "type 必须为 image");
    if (!source || source->content.empty()) return envelope(nullptr, false, "PARAM_INVALID", "缺少 sourceFrom");
    // Counted only after all checks have passed, so refused uploads leave no gap: the first
    // accepted image is "media-1".
    const std::string id = "media-" + std::to_string(++s.media_count);
    // Size and hash are logged in place of the bytes, which is enough to compare an upload with
    // its source.
    s.media.push_back({{"mediaId", id}, {"sourceFrom", source->content}, {"file_name", *file->file_name},
                       {"content_type", file->content_type}, {"size", file->content.size()},
                       {"sha256", util::to_hex(util::sha256(file->content))}});
    return ok(id);
  }};
  routes["/fileApi/v1/sts"] = {verb::get, [ok](State& s, const net::Request&, User* u) {
    // Each call issues new credentials and earlier ones keep working.
    const std::string id = "STS.fake" + hex_token(4);
    const std::string secret = hex_token(12);
    const std::string token = hex_token(24);
    // The secret and token are stored under the id because an upload sends only the id, the token
    // and a signature; the secret has to be looked up to recompute that signature.
    s.sts[id] = {secret, token};
    // uploadPath begins with "uploads/", which is the path the object store's handlers are
    // registered under. Changing one requires changing the other.
    return ok({{"accessKeyId", id}, {"accessKeySecret", secret},
               {"securityToken", token}, {"bucket", std::string(object_bucket)}, {"regionId", "local"},
               {"ossEndpoint", s.base}, {"uploadPath", "uploads/" + u->user_id + "/" + hex_token(6)},
               {"expiration", "2099-01-01T00:00:00Z"}, {"domainName", ""}});
  }};

  // Entry point for all API routes. The table is captured by value, because the constructor's
  // local variable is gone by the time requests arrive.
  auto cloud = [state, routes](net::Request request, std::vector<std::string> params) -> asio::awaitable<net::Response> {
    const std::string path = "/" + params.at(0);
    const std::string origin = std::string(request.header("Origin").value_or(""));
    // Answered before the signature check, because a browser sends a preflight without the page's
    // sign and token headers. Preflights are also left out of the request log.
    if (request.method == verb::options) {
      net::Response preflight;
      preflight.status = status::no_content;
      preflight.headers.set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
      preflight.headers.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      preflight.headers.set("Access-Control-Allow-Headers", std::string(cors_allow_headers));
      preflight.headers.set("Access-Control-Max-Age", "600");
      co_return preflight;
    }
    const std::string method = std::string(net::to_std_view(net::http::to_string(request.method)));
    // Computed from the request as received. The comparison below is exact, so a signature in
    // lower-case hex is refused.
    const std::string payload =
        signed_payload(method, request.target, request.header("Content-Type").value_or(""), request.body);
    const std::string expected = cloud_sign(request.header("timestamp").value_or(""), payload,
                                            request.header("nonce").value_or(""), state->options.signing_key);
    const bool sign_ok = request.header("sign").value_or("") == expected;

    std::optional<net::Response> reply;
    bool hang = false;
    {
      // One lock covers logging, script matching and the route, so requests are handled one after
      // another. The block closes before the wait below; waiting with the mutex held would stall
      // the other handlers.
      std::lock_guard lock(state->mutex);
      Json headers = Json::object();
      for (const auto& field : request.headers) {
        std::string name(net::to_std_view(field.name_string()));
        // Names are lowered so that a lookup in the log does not depend on how the client spelled
        // them. A repeated header keeps its last value.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[name] = util::lossy_utf8(net::to_std_view(field.value()));
      }
      // Logged before any decision, so refused and hanging requests appear too. seq starts at 1
      // and starts over after a reset, since it comes from the size of the log.
      state->requests.push_back({{"seq", state->requests.size() + 1}, {"method", method}, {"path", request.path},
                                 {"query", request.query}, {"headers", headers},
                                 {"body", util::lossy_utf8(request.body)}, {"sign_ok", sign_ok}});
      // A bad signature wins over a script, so it is reported even where a fault was scripted, and
      // it does not use up one of the script's times.
      if (!sign_ok) {
        reply = json_response(status::bad_request, envelope(nullptr, false, "SIGN_INVALID", "签名校验失败"), origin);
      } else {
        for (auto it = state->scripts.begin(); it != state->scripts.end(); ++it) {
          // "*" stands for every route that takes a login: a refused token.
          const bool matches = it->path == path || (it->path == "*" && needs_login(path, request));
          // An empty method or token in the script matches any request; a set one must match
          // exactly.
          if (!matches || (!it->method.empty() && it->method != method)) continue;
          if (!it->token.empty() && it->token != token_of(request)) continue;
          reply = scripted(it->spec, origin);
          // No reply from a matched script means "hang", and the route lookup below must then be
          // skipped as well.
          hang = !reply;
          // Erasing invalidates the iterator, so the loop has to end right after it.
          if (it->times > 0 && --it->times == 0) state->scripts.erase(it);
          break;
        }
      }
      if (!reply && !hang) {
        auto route = routes.find(path);
        // A known path called with the wrong method gets the same 404 as an unknown path.
        if (route == routes.end() || route->second.first != request.method) {
          reply = json_response(status::not_found, envelope(nullptr, false, "NOT_FOUND", "接口不存在"), origin);
        } else {
          User* user = state->user_of(request);
          // A null user goes through for open routes. An unknown token on the device record is
          // refused here, because that route checks a token when one is sent.
          if (!user && needs_login(path, request))
            reply = json_response(status::unauthorized, envelope(nullptr, false, "TOKEN_INVALID", "登录已过期，请重新登录"), origin);
          else
            reply = json_response(status::ok, route->second.second(*state, request, user), origin);
        }
      }
    }
    if (hang) {
      // Keeps the connection open without an answer, so that a client's timeout can be exercised.
      for (;;) co_await pause_for(std::chrono::hours(1));
    }
    co_return std::move(*reply);
  };
  for (verb method : {verb::get, verb::post, verb::options})
    site_.add(method, std::string(cloud_prefix) + "/*", cloud);

  // Object storage: objects at the root of the endpoint (the bucket is not
  // in the host, which is an address), under the keys the upload folders of
  // the credentials begin with. A PUT must carry the V1 signature of
  // credentials handed out above, with their security token.
  site_.add(verb::put, "/uploads/*", [state](net::Request request, std::vector<std::string> params) -> asio::awaitable<net::Response> {
    // The key is decoded once and then used for the signature and the storage, so the client has
    // to sign the decoded key.
    const std::string key = "uploads/" + url_decode(params.at(0));
    const std::string origin = std::string(request.header("Origin").value_or(""));
    const std::string type = std::string(request.header("Content-Type").value_or(""));
    // The whole list is handed over, because the string to sign includes each x-oss- header,
    // whichever ones the client sent.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& field : request.headers)
      headers.emplace_back(std::string(net::to_std_view(field.name_string())), std::string(net::to_std_view(field.value())));
    const std::string authorization = std::string(request.header("Authorization").value_or(""));
    // Held until the coroutine returns, which works because nothing is awaited after this line.
    std::lock_guard lock(state->mutex);
    if (!authorization.starts_with("OSS ") || authorization.find(':') == std::string::npos)
      co_return oss_error(status::forbidden, "AccessDenied", "Anonymous access is forbidden for this operation.", origin);
    // The 4 skips "OSS ". From "OSS abc:xyz=" the id is "abc" and the signature "xyz=".
    const std::string id = authorization.substr(4, authorization.find(':') - 4);
    const std::string signature = authorization.substr(authorization.find(':') + 1);
    // The checks run from id to token to signature, so the error code tells the client which part
    // was wrong. The secret for the last check is known only once the id has been found.
    auto issued = state->sts.find(id);
    if (issued == state->sts.end())
      co_return oss_error(status::forbidden, "InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records.", origin);
    if (request.header("x-oss-security-token").value_or("") != issued->second.second)
      co_return oss_error(status::forbidden, "InvalidSecurityToken", "The security token you provided is invalid.", origin);
    // The bucket is part of the signed resource although it does not appear in the request's path.
    const std::string to_sign = oss_string_to_sign("PUT", headers, "/" + std::string(object_bucket) + "/" + key);
    if (signature != oss_signature(issued->second.first, to_sign))
      co_return oss_error(status::forbidden, "SignatureDoesNotMatch",
                          "The request signature we calculated does not match the signature you provided. Check your key and signing method.",
                          origin, to_sign);
    // A second upload to the same key replaces the bytes, while the log below gains another entry.
    state->stored[key] = {type, request.body};
    state->objects.push_back({{"key", key}, {"content_type", type}, {"size", request.body.size()}, {"base64", base64(request.body)}});
    net::Response response;
    // The first 32 hex digits of a SHA-256, in quotes. It identifies the content but is not its
    // MD5, so a client must not compare it with one.
    response.headers.set("ETag", "\"" + util::to_hex(util::sha256(request.body)).substr(0, 32) + "\"");
    response.headers.set("x-oss-request-id", hex_token(12));
    response.headers.set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    response.headers.set("Access-Control-Expose-Headers", "ETag, x-oss-request-id");
    co_return response;
  });
  // Needs no credentials, as a browser sends the preflight before the signed upload.
  site_.add(verb::options, "/uploads/*", [](net::Request request, std::vector<std::string>) -> asio::awaitable<net::Response> {
    net::Response response;
    response.headers.set("Access-Control-Allow-Origin", std::string(request.header("Origin").value_or("*")));
    response.headers.set("Access-Control-Allow-Methods", "PUT, GET, OPTIONS");
    // The headers asked for, as a bucket whose rule allows "*" answers: a
    // bare "*" would not cover Authorization.
    response.headers.set("Access-Control-Allow-Headers", std::string(request.header("Access-Control-Request-Headers").value_or("*")));
    response.headers.set("Access-Control-Expose-Headers", "ETag, x-oss-request-id");
    co_return response;
  });
  site_.add(verb::get, "/uploads/*", [state](net::Request, std::vector<std::string> params) -> asio::awaitable<net::Response> {
    std::lock_guard lock(state->mutex);
    // Reading needs no signature. The key is rebuilt in the same way as on upload, so an encoded
    // path finds the same object.
    auto found = state->stored.find("uploads/" + url_decode(params.at(0)));
    if (found == state->stored.end()) co_return oss_error(status::not_found, "NoSuchKey", "The specified key does not exist.", "");
    net::Response response;
    response.headers.set("Content-Type", found->second.first);
    response.body = found->second.second;
    co_return response;
  });

  // The image of a service-account code: a square pattern drawn from its key, so each code looks its own.
  site_.add(verb::get, "/qr/*", [](net::Request, std::vector<std::string> params) -> asio::awaitable<net::Response> {
    // The rest of the path includes ".svg". It is only hashed, so any text gives a picture and the
    // key need not have been issued.
    const std::string key = params.at(0);
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" shape-rendering="crispEdges">)"
                      R"(<rect width="21" height="21" fill="#fff"/>)";
    // The standard promises equal hashes for equal text only within one run, so the picture for a
    // key may differ between runs.
    const std::size_t seed = std::hash<std::string>{}(key);
    for (int y = 0; y < 21; ++y)
      for (int x = 0; x < 21; ++x) {
        // The three 7 by 7 corner squares that mark a QR code: top left, top right and bottom
        // left.
        const bool finder = (x < 7 && y < 7) || (x > 13 && y < 7) || (x < 7 && y > 13);
        // Modulo 14 maps columns and rows 14 to 20 onto 0 to 6, so one formula draws all three
        // corners. The distance from the centre at 3 is dark when 3, light when 2, dark when 0 or
        // 1: column 15 becomes 1, distance 2, a light ring. Elsewhere a bit of the seed decides,
        // with a shift of at most 60.
        const bool dark = finder ? (std::max(std::abs(x % 14 - 3), std::abs(y % 14 - 3)) != 2)
                                 : ((seed >> ((x * 7 + y * 3) % 61)) & 1U) != 0;
        if (dark) svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"1\" height=\"1\"/>";
      }
    svg += "</svg>";
    net::Response response;
    response.headers.set("Content-Type", "image/svg+xml");
    response.headers.set("Access-Control-Allow-Origin", "*");
    response.body = std::move(svg);
    co_return response;
  });

  // Push service.
  push_.attach(site_, "/push", [state](const net::Request& request) {
    std::lock_guard lock(state->mutex);
    // The sign must be one that getWsConfig handed out, while any non-empty appkey passes. The
    // client has to fetch its configuration before it connects.
    return state->ws_signs.contains(query_value(request.query, "sign")) && !query_value(request.query, "appkey").empty();
  });

  // Control API.
  auto control = [this, state](net::Request request, std::vector<std::string> params) -> asio::awaitable<net::Response> {
    const std::string what = params.at(0);
    // A request without a body counts as an empty object, so that plain GETs pass the check below.
    auto parsed = util::parse_json(request.body.empty() ? "{}" : request.body);
    if (!parsed || !parsed->is_object()) co_return net::text_reply(status::bad_request, "the body must be a JSON object");
    const Json body = *parsed;
    if (request.method == verb::get && what == "requests") {
      // The filter must equal the logged path exactly; without it the whole log is returned.
      const std::string only = query_value(request.query, "path");
      std::lock_guard lock(state->mutex);
      if (only.empty()) co_return net::json_reply(status::ok, state->requests);
      Json some = Json::array();
      for (const auto& r : state->requests)
        if (r["path"] == only) some.push_back(r);
      co_return net::json_reply(status::ok, some);
    }
    // Answered by the push service itself, without taking the state's mutex.
    if (request.method == verb::get && what == "push") co_return net::json_reply(status::ok, push_.snapshot());
    if (request.method == verb::get && what == "objects") {
      std::lock_guard lock(state->mutex);
      co_return net::json_reply(status::ok, state->objects);
    }
    if (request.method == verb::get && what == "media") {
      std::lock_guard lock(state->mutex);
      co_return net::json_reply(status::ok, state->media);
    }
    if (request.method == verb::get && what == "state") {
      // Held while the reply is built, so users, tokens and logs all come from the same moment.
      std::lock_guard lock(state->mutex);
      Json users = Json::array();
      for (const auto& [mobile, u] : state->users)
        users.push_back({{"mobile", mobile}, {"userId", u.user_id}, {"skills", u.skills}, {"rules", u.rules},
                         {"modelId", u.model_id}, {"wechatOpenId", u.wechat_open_id}, {"wsId", u.ws_id}});
      Json tokens = Json::object();
      for (const auto& [token, mobile] : state->tokens) tokens[token] = mobile;
      co_return net::json_reply(status::ok, Json{{"users", users}, {"tokens", tokens}, {"history", state->history},
                                                 {"pushed", state->pushed}, {"login_code", state->options.login_code}});
    }
    if (request.method != verb::post) co_return net::text_reply(status::not_found, "no such control route");
    if (what == "script") {
      std::string path = text_of(body, "path");
      // The path may be given with or without the API prefix, since matching uses the part after
      // it. "*" is left as it is.
      if (path.starts_with(cloud_prefix)) path = path.substr(cloud_prefix.size());
      if (path.empty()) co_return net::text_reply(status::bad_request, "a script needs a path");
      std::lock_guard lock(state->mutex);
      // The whole body is kept as the spec, so the matching fields and the reply fields sit side
      // by side in one object. Without times the script stays until a reset.
      state->scripts.push_back(Script{text_of(body, "method"), path, text_of(body, "token"), body.value("times", -1), body});
      co_return net::json_reply(status::ok, Json{{"scripts", state->scripts.size()}});
    }
    if (what == "reset") {
      std::lock_guard lock(state->mutex);
      // Clears scripts and logs only. Accounts, tokens, credentials, stored objects and push signs
      // stay, so a logged-in client keeps working across a reset.
      state->scripts.clear();
      state->requests = Json::array();
      state->objects = Json::array();
      state->media = Json::array();
      state->pushed = Json::array();
      state->history = Json::array();
      push_.reset_frames();
      co_return net::json_reply(status::ok, Json{{"reset", true}});
    }
    if (what == "push/send" || what == "push/message" || what == "push/ping") {
      std::string text;
      if (what == "push/send") {
        // A text is sent unchanged and may be malformed on purpose of the caller; a frame is
        // serialized as JSON. When both are given, the text wins.
        if (auto* t = util::find_member(body, "text"); t && t->is_string()) text = t->get<std::string>();
        else if (auto* f = util::find_member(body, "frame")) text = util::to_json_text(*f);
        else co_return net::text_reply(status::bad_request, "push/send needs text or frame");
      } else if (what == "push/ping") {
        text = util::to_json_text(Json{{"cmd", "ping"}, {"data", Json::object()},
                                       {"send_time", body.value("send_time", std::string("1700000000000"))}});
      } else {
        // Every field has a default, so a test names only the values it cares about.
        Json data{{"type", body.value("type", std::string("text"))}, {"content", body.value("content", std::string())},
                  {"sourceFrom", body.value("sourceFrom", std::string("we_chat"))},
                  {"fromName", body.value("fromName", std::string("测试用户"))}, {"isGroup", body.value("isGroup", false)}};
        // Added only when given, so that a message without a group has no groupId member at all.
        if (auto* g = util::find_member(body, "groupId")) data["groupId"] = *g;
        text = util::to_json_text(Json{{"cmd", "push_message"}, {"fromWsId", body.value("fromWsId", std::string("peer-1"))},
                                       {"toWsId", body.value("toWsId", std::string("ws-1"))},
                                       {"requestId", body.value("requestId", std::string("req-1"))},
                                       {"agentId", body.value("agentId", std::string("agent-1"))},
                                       {"sendTime", "2024-01-01T00:00:00.000Z"}, {"data", data}});
      }
      // Called without the state's mutex, as are the other calls into the push service except the
      // one in reset.
      const int sent = push_.send(text, body.value("binary", false), body.value("ws_id", std::string()));
      co_return net::json_reply(status::ok, Json{{"sent", sent}});
    }
    if (what == "push/close") {
      // 1000 is the WebSocket code for a normal closure; another code lets a test imitate an
      // abnormal end.
      const int closed = push_.close(body.value("code", 1000), body.value("reason", std::string()));
      co_return net::json_reply(status::ok, Json{{"closed", closed}});
    }
    co_return net::text_reply(status::not_found, "no such control route");
  };
  site_.add(verb::get, "/__control/*", control);
  site_.add(verb::post, "/__control/*", control);
}

// The control and push handlers use members of this object, so serving is stopped before those
// members are destroyed.
FakeCloud::~FakeCloud() { stop(); }

std::expected<void, std::string> FakeCloud::start(std::uint16_t port) {
  auto started = site_.start("127.0.0.1", port);
  if (started) {
    // The site is already listening here, so a request may be reading the state at the same time.
    // If starting failed, the base stays as it was and the error goes to the caller.
    std::lock_guard lock(state_->mutex);
    state_->base = site_.base_url();
  }
  return started;
}

void FakeCloud::stop() { site_.stop(); }

std::string FakeCloud::api_url() const { return base_url() + std::string(cloud_prefix); }
// Built from the port the site reports, so it is meaningful only after a successful start.
std::string FakeCloud::push_url() const { return "ws://127.0.0.1:" + std::to_string(site_.port()) + "/push"; }
std::string FakeCloud::object_store_url() const { return base_url(); }
std::string FakeCloud::control_url() const { return base_url() + "/__control"; }
// Returned by reference without a lock, because the options do not change after construction. The
// reference lives as long as the state.
const std::string& FakeCloud::login_code() const { return state_->options.login_code; }

Json FakeCloud::requests() const {
  // The log is copied while locked, so the caller's copy does not change as further requests
  // arrive.
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace kestro::fakes
