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
<p id="account"></p>
<pre id="reply">…</pre>
<p><a id="popup" href=")HTML") +
           kAuthorizationPopupAddress + R"HTML(" target="_blank">帮助</a></p>
<script>
var account = new URLSearchParams(location.search).get('account') || '';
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

void AddAuthorizationPage(Router& router, const std::string& path) {
    router.SetHandler(path, [](const RecordedRequest&) {
        return Answer::Ok(AuthorizationPageHtml(),
                          {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}});
    });
}

}  // namespace taliq::peer
