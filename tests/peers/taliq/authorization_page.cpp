/*
 * Serves a fixed HTML page whose script does the work in the browser: it shows the query's values,
 * passes the account to the KeltoClientJSAPI bridge and prints the reply. The page title moves
 * from "waiting" to "no-bridge" or "reply:" plus the JSON, so the outcome can be read from the
 * title alone. Separately, a helper decodes percent escapes of unreserved characters.
 */
#include "peers/taliq/authorization_page.h"

namespace taliq::peer {

std::string AuthorizationPageHtml() {
    return std::string(R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>waiting</title>
<style>
body { font-family: "WenQuanYi Micro Hei", sans-serif; margin: 24px; background: #f4f6f8; }
h1 { font-size: 20px; color: #1d5fbf; }
pre { background: #fff; border: 1px solid #ccd; padding: 12px; font-size: 14px; }
</style>
</head>
<body>
<h1>企业注册 · KELTO 账号查询</h1>
<p id="corp"></p>
<p id="account"></p>
<pre id="reply">…</pre>
<p><a id="popup" href=")HTML") +
           kAuthorizationPopupAddress + R"HTML(" target="_blank">帮助</a></p>
<script>
var query = new URLSearchParams(location.search);
document.getElementById('corp').textContent =
    '企业名称：' + (query.get('corp_name') || '（无）') + '　总机号：' + (query.get('corp_tel') || '（无）');
var account = query.get('account') || '';
document.getElementById('account').textContent = '账号：' + account;
if (typeof KeltoClientJSAPI === 'undefined' || typeof KeltoClientJSAPI.invoke !== 'function') {
  document.getElementById('reply').textContent = '没有桥接 (no bridge)';
  document.title = 'no-bridge';
} else {
  KeltoClientJSAPI.invoke('QueryKELTOMessage', {'client.InputAccount': account}, function (reply) {
    document.getElementById('reply').textContent = JSON.stringify(reply, null, 2);
    document.title = 'reply:' + JSON.stringify(reply);
  });
}
</script>
</body>
</html>
)HTML";
}

std::string DecodeUnreserved(const std::string& text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a cut-off "%4" at the end is copied as it
        // stands.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            const char c = static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            // "%41" gives 4 * 16 + 1 = 65, an "A", and is decoded. "%2F" is a slash and stays
            // escaped, since decoding it would change how an address splits.
            const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    c == '-' || c == '.' || c == '_' || c == '~';
            if (unreserved) {
                out += c;
                // With the loop's own step this passes the whole escape.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

void AddAuthorizationPage(Router& router, const std::string& path) {
    router.SetHandler(path, [](const RecordedRequest&) {
        // With no-store, each load asks the peer again instead of reusing a cached page.
        return Answer::Ok(AuthorizationPageHtml(),
                          {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}});
    });
}

}  // namespace taliq::peer
