// Pings the native host once and POSTs what happened to the test script's listener. The listener's
// URL is written by the script into report-url.txt next to this file.
async function report(body) {
  const url = (await (await fetch(chrome.runtime.getURL("report-url.txt"))).text()).trim();
  await fetch(url, {method: "POST", headers: {"Content-Type": "text/plain"}, body});
}

chrome.runtime.sendNativeMessage("dev.tarnu.host", {id: 1, type: "hostPing"}, (reply) => {
  const error = chrome.runtime.lastError;
  report(error ? "error: " + error.message : JSON.stringify(reply));
});
