/*
 * Builds one HTML page as a string and serves it from a router path. The markup is raw string
 * literals joined around two address constants. The picture is not in the markup: the page's
 * script draws it in the browser and only then changes the title, so the new title also means the
 * drawing is done.
 */
#include "peers/taliq/invite_page.h"

#include "peers/taliq/authorization_page.h"

namespace taliq::peer {

// The picture is the same on each load because the noise starts from the fixed seed 7. The noise
// loop skips 8 by 8 corners, which leaves one blank cell around each 7-wide finder square.
std::string InvitePageHtml() {
    return std::string(R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>waiting</title>
<style>
body { font-family: "WenQuanYi Micro Hei", sans-serif; margin: 0; padding: 12px; background: #fff; text-align: center; }
p { font-size: 13px; color: #333; margin: 6px 0; }
a { font-size: 12px; color: #1d5fbf; margin: 0 6px; }
svg { display: block; margin: 0 auto; }
</style>
</head>
<body>
<svg id="code" width="168" height="168" viewBox="0 0 21 21" shape-rendering="crispEdges"></svg>
<p>扫码加入 Taliq</p>
<p><a id="elsewhere" href=")HTML") +
           kInviteElsewhereAddress + R"HTML(">下载</a><a id="popup" href=")HTML" + kAuthorizationPopupAddress +
           R"HTML(" target="_blank">帮助</a></p>
<script>
// A fixed pattern in the shape of a QR code: three finder squares and noise.
var svg = document.getElementById('code');
var cells = '';
function finder(x, y) {
  cells += '<rect x="' + x + '" y="' + y + '" width="7" height="7"/>' +
           '<rect x="' + (x + 1) + '" y="' + (y + 1) + '" width="5" height="5" fill="#fff"/>' +
           '<rect x="' + (x + 2) + '" y="' + (y + 2) + '" width="3" height="3"/>';
}
finder(0, 0); finder(14, 0); finder(0, 14);
var seed = 7;
for (var y = 0; y < 21; ++y) {
  for (var x = 0; x < 21; ++x) {
    if ((x < 8 && y < 8) || (x > 12 && y < 8) || (x < 8 && y > 12)) continue;
    seed = (seed * 1103515245 + 12345) % 2147483648;
    if (seed % 3 === 0) cells += '<rect x="' + x + '" y="' + y + '" width="1" height="1"/>';
  }
}
svg.innerHTML = cells;
document.title = 'invite-qrcode';
</script>
</body>
</html>
)HTML";
}

void AddInvitePage(Router& router) {
    // The page is built again for each request, and "no-store" keeps the browser from showing a
    // cached copy, so each visit reaches the peer.
    router.SetHandler(kInvitePagePath, [](const RecordedRequest&) {
        return Answer::Ok(InvitePageHtml(),
                          {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}});
    });
}

}  // namespace taliq::peer
