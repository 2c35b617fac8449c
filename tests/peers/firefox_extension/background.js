// Pings the native host once and POSTs what happened to the test script's listener. The listener's
// URL is written by the script into report-url.txt next to this file.
async function report(body) {
  const url = (await (await fetch(browser.runtime.getURL("report-url.txt"))).text()).trim();
  await fetch(url, {method: "POST", headers: {"Content-Type": "text/plain"}, body});
}

browser.runtime.sendNativeMessage("dev.tarnu.host", {id: 1, type: "hostPing"}).then(
  (reply) => report(JSON.stringify(reply)),
  (error) => report("error: " + error.message));
